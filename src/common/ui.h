#pragma once
// The seam through which logic talks to the user: message boxes, questions and progress.
// tavview answers it with Qt dialogs (safe to call from worker threads: the caller waits),
// tavctl with the terminal, tests with ScriptedUi which records every text shown.
#include <cstdint>
#include <string>

namespace tav {

enum class Icon { None, Information, Exclamation, Stop, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class Answer { Ok, Cancel, Yes, No, Retry };

class Ui {
public:
    virtual ~Ui() = default;
    // A modal message box; returns the button chosen (Ok for a plain message).
    virtual Answer message(const std::string& text, const std::string& caption = {},
                           Icon icon = Icon::None, Buttons buttons = Buttons::Ok) = 0;

    // Long work: begin, report (position of total), and ask whether the user cancelled.
    virtual void progressBegin(const std::string& title, int64_t total) {
        (void)title;
        (void)total;
    }
    virtual void progress(int64_t position, const std::string& text = {}) {
        (void)position;
        (void)text;
    }
    virtual void progressEnd() {}
    virtual bool cancelled() const { return false; }
};

// Answers every question with a fixed answer and shows nothing (batch use, tests).
class SilentUi final : public Ui {
public:
    explicit SilentUi(Answer answer = Answer::Ok) : m_answer(answer) {}
    Answer message(const std::string&, const std::string&, Icon, Buttons) override {
        return m_answer;
    }

private:
    Answer m_answer;
};

}  // namespace tav
