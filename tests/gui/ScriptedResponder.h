// Stands in for every alert and open panel while installed: answers come from
// queues, and each request is recorded. A question without a queued answer is
// answered with its last button (Cancel, No) and noted in `unanswered`.
#pragma once

#include <QStringList>

#include <deque>
#include <vector>

#include "Alerts.h"

namespace corvane::gui::test {

class ScriptedResponder final : public DialogResponder {
public:
    ScriptedResponder() { previous_ = setDialogResponder(this); }
    ~ScriptedResponder() override { setDialogResponder(previous_); }
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    // Queues the answer to the next question (kFirstButton, kSecondButton, ...).
    void answer(int code) { answers.push_back(code); }
    // Queues the files the next open panel returns (empty: cancelled).
    void choose(const QStringList& files) { panelAnswers.push_back(files); }

    int runAlert(const AlertRequest& request) override {
        alerts.push_back(request);
        const int buttons = request.buttons.isEmpty() ? 1 : static_cast<int>(request.buttons.size());
        if (buttons == 1) return kFirstButton;
        if (answers.empty()) {
            unanswered.push_back(request);
            return kFirstButton + buttons - 1;
        }
        const int code = answers.front();
        answers.pop_front();
        return code;
    }

    QStringList runOpenPanel(const OpenPanelRequest& request) override {
        panels.push_back(request);
        if (panelAnswers.empty()) return {};
        QStringList files = panelAnswers.front();
        panelAnswers.pop_front();
        return files;
    }

    // The text of the last alert, or empty.
    QString lastText() const { return alerts.empty() ? QString() : alerts.back().text; }
    QString lastTitle() const { return alerts.empty() ? QString() : alerts.back().title; }

    std::deque<int> answers;
    std::deque<QStringList> panelAnswers;
    std::vector<AlertRequest> alerts;
    std::vector<AlertRequest> unanswered;
    std::vector<OpenPanelRequest> panels;

private:
    DialogResponder* previous_ = nullptr;
};

}  // namespace corvane::gui::test
