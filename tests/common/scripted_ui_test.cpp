/*
 * Checks that the scripted UI returns its queued answers in order and then its default, and
 * records every message and progress call with its arguments. It also checks that it reports
 * cancellation once a set count of progress steps is reached, and that it keeps every record when
 * several threads call it at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/scripted_ui.h"

using tav::Answer;
using tav::Buttons;
using tav::Icon;
using tav::ScriptedUi;

TEST(ScriptedUi, RecordsMessagesAndAnswersFromScriptThenDefault) {
    ScriptedUi ui(Answer::No);
    ui.script({Answer::Yes, Answer::Cancel});
    EXPECT_EQ(ui.message("Frage 1", "Titel", Icon::Question, Buttons::YesNo), Answer::Yes);
    EXPECT_EQ(ui.message("Frage 2", {}, Icon::Stop, Buttons::YesNoCancel), Answer::Cancel);
    // The two scripted answers are used up, so the default No comes back; the call without
    // caption, icon or buttons is recorded with Buttons::Ok.
    EXPECT_EQ(ui.message("Frage 3"), Answer::No);
    const auto m = ui.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "Frage 1");
    EXPECT_EQ(m[0].caption, "Titel");
    EXPECT_EQ(m[0].icon, Icon::Question);
    EXPECT_EQ(m[0].buttons, Buttons::YesNo);
    EXPECT_EQ(m[1].icon, Icon::Stop);
    EXPECT_EQ(m[2].buttons, Buttons::Ok);
    EXPECT_EQ(ui.texts(), (std::vector<std::string>{"Frage 1", "Frage 2", "Frage 3"}));
    EXPECT_EQ(ui.unusedAnswers(), 0u);
}

TEST(ScriptedUi, RecordsProgressAndCancelsAfterSteps) {
    ScriptedUi ui;
    ui.cancelAfterProgressSteps(2);
    ui.progressBegin("Lesen", 10);
    EXPECT_FALSE(ui.cancelled());
    ui.progress(1, "a");
    EXPECT_FALSE(ui.cancelled());
    // This second step reaches the limit of two; progressBegin does not count, since cancelled()
    // was still false after it and after step 1.
    ui.progress(2);
    EXPECT_TRUE(ui.cancelled());
    ui.progressEnd();
    const auto p = ui.progressCalls();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].kind, ScriptedUi::ProgressKind::Begin);
    EXPECT_EQ(p[0].text, "Lesen");
    EXPECT_EQ(p[0].value, 10);
    EXPECT_EQ(p[1].value, 1);
    EXPECT_EQ(p[1].text, "a");
    EXPECT_EQ(p[3].kind, ScriptedUi::ProgressKind::End);

    ScriptedUi never;
    for (int i = 0; i < 100; ++i) never.progress(i);
    EXPECT_FALSE(never.cancelled());
}

TEST(ScriptedUi, ConcurrentCallersLoseNothing) {
    ScriptedUi ui;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ui.message("x");
                ui.progress(i);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads of 200 messages and 200 steps each give 800 of both.
    EXPECT_EQ(ui.messages().size(), 800u);
    EXPECT_EQ(ui.progressSteps(), 800);
}
