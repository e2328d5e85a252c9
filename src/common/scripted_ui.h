#pragma once
// A Ui for tests: records every message box and progress call, answers questions from a
// script. Safe to use from worker threads (engines report from their own threads).
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/ui.h"

namespace tav {

class ScriptedUi final : public Ui {
public:
    struct Message {
        std::string text;
        std::string caption;
        Icon icon = Icon::None;
        Buttons buttons = Buttons::Ok;
    };
    enum class ProgressKind { Begin, Step, End };
    struct ProgressCall {
        ProgressKind kind = ProgressKind::Step;
        std::string text;   // title for Begin, text for Step
        int64_t value = 0;  // total for Begin, position for Step
    };

    // `defaultAnswer` is given once the script queue is empty.
    explicit ScriptedUi(Answer defaultAnswer = Answer::Ok) : m_default(defaultAnswer) {}

    // Queues answers for the next questions, in order.
    void script(std::initializer_list<Answer> answers) {
        std::lock_guard lock(m_mutex);
        m_script.insert(m_script.end(), answers.begin(), answers.end());
    }
    void setDefaultAnswer(Answer a) {
        std::lock_guard lock(m_mutex);
        m_default = a;
    }
    // cancelled() turns true once `steps` progress() calls have been made (negative: never).
    void cancelAfterProgressSteps(int64_t steps) {
        std::lock_guard lock(m_mutex);
        m_cancelAfter = steps;
    }

    Answer message(const std::string& text, const std::string& caption = {}, Icon icon = Icon::None,
                   Buttons buttons = Buttons::Ok) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({text, caption, icon, buttons});
        if (m_script.empty()) return m_default;
        const Answer a = m_script.front();
        m_script.pop_front();
        return a;
    }
    void progressBegin(const std::string& title, int64_t total) override {
        std::lock_guard lock(m_mutex);
        m_progress.push_back({ProgressKind::Begin, title, total});
    }
    void progress(int64_t position, const std::string& text = {}) override {
        std::lock_guard lock(m_mutex);
        m_progress.push_back({ProgressKind::Step, text, position});
        ++m_steps;
    }
    void progressEnd() override {
        std::lock_guard lock(m_mutex);
        m_progress.push_back({ProgressKind::End, {}, 0});
    }
    bool cancelled() const override {
        std::lock_guard lock(m_mutex);
        return m_cancelAfter >= 0 && m_steps >= m_cancelAfter;
    }

    std::vector<Message> messages() const {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        out.reserve(m_messages.size());
        for (const auto& m : m_messages) out.push_back(m.text);
        return out;
    }
    std::vector<ProgressCall> progressCalls() const {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }
    int64_t progressSteps() const {
        std::lock_guard lock(m_mutex);
        return m_steps;
    }
    size_t unusedAnswers() const {
        std::lock_guard lock(m_mutex);
        return m_script.size();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
        m_progress.clear();
        m_steps = 0;
    }

private:
    mutable std::mutex m_mutex;
    Answer m_default;
    std::deque<Answer> m_script;
    std::vector<Message> m_messages;
    std::vector<ProgressCall> m_progress;
    int64_t m_steps = 0;
    int64_t m_cancelAfter = -1;
};

}  // namespace tav
