// The alert routines' titles, styles, buttons and codes, through the scripted
// seam, and the real message box answering by the button pressed.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "Alerts.h"
#include "ScriptedResponder.h"

using namespace corvane::gui;

class AlertsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Answers are queued before any alert. The info and warning alerts use none, so the first
    // confirm gets kSecondButton and the second gets kFirstButton, and none are left over.
    void titlesStylesAndButtons() {
        test::ScriptedResponder responder;
        responder.answer(kSecondButton);
        responder.answer(kFirstButton);
        showInfoAlert("i");
        showWarningAlert("w");
        QCOMPARE(showConfirmAlert("first?"), kSecondButton);
        QCOMPARE(showConfirmAlert("second?"), kFirstButton);
        QCOMPARE(responder.alerts.size(), size_t(4));
        QCOMPARE(responder.alerts[0].title, QString("[INFO]"));
        QCOMPARE(responder.alerts[0].style, AlertStyle::Informational);
        QCOMPARE(responder.alerts[1].title, QString("[WARNING]"));
        QCOMPARE(responder.alerts[1].style, AlertStyle::Warning);
        QCOMPARE(responder.alerts[2].title, QString("[Notification]"));
        QCOMPARE(responder.alerts[2].buttons, (QStringList{"OK", "Cancel"}));
        QCOMPARE(responder.alerts[2].text, QString("first?"));
        QVERIFY(responder.unanswered.empty());
    }

    // Reason and recovery suggestion are never set, so both print as (null). The user info pairs
    // appear in the order given, each as [key]: on one line and its value on the next.
    void errorBreakdownPrintsMissingTextsAsNull() {
        test::ScriptedResponder responder;
        ErrorInfo error;
        error.domain = "CorvaneLoginItem";
        error.code = -3;
        error.description = "Could not write %1 here";  // a % in a text stays as it is
        error.userInfo = {{"path", "/x/y"}, {"errno", "13"}};
        showErrorAlert(error);
        QCOMPARE(responder.lastTitle(), QString("[ERROR]"));
        QCOMPARE(responder.alerts.back().style, AlertStyle::Critical);
        QCOMPARE(responder.lastText(),
                 QString("[Domain]:\nCorvaneLoginItem\n\n[Code]:\n-3\n\n[Description]:\nCould not write %1 here\n\n"
                         "[Reason]:\n(null)\n\n[Recovery Suggestion]:\n(null)\n\n[User Info]:"
                         "\n[path]:\n/x/y\n\n[errno]:\n13\n"));
    }

    // The real dialog, closed by clicking each button in turn.
    void realConfirmBoxGivesTheCodeOfTheButtonPressed() {
        // The click is scheduled before showConfirmAlert, and the timer fires inside the dialog's
        // own event loop. For OK the answer is kFirstButton, for Cancel kSecondButton.
        for (const auto& [label, code] : {std::pair{QString("OK"), kFirstButton}, {QString("Cancel"), kSecondButton}}) {
            QTimer::singleShot(0, [label = label] { clickWhenShown(label); });
            QCOMPARE(showConfirmAlert("Proceed?"), code);
        }
    }

private:
    // Searches the top-level widgets for a visible message box, checks its title and clicks the
    // button whose text equals `label`. If no box is shown yet, it tries again 10 ms later.
    static void clickWhenShown(const QString& label) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            QCOMPARE(box->windowTitle(), QString("[Notification]"));
            for (QAbstractButton* b : box->buttons())
                if (b->text() == label) return b->click();
        }
        QTimer::singleShot(10, [label] { clickWhenShown(label); });
    }
};

QTEST_MAIN(AlertsTest)
#include "AlertsTest.moc"
