// The mapping window without a daemon: start-up, the Apply/Reset state, the
// count label, the popover, in-place editing, sorting, Detach, Reset, the
// Apply checks (which refuse before anything is written) and the close check.
#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include <sys/stat.h>

#include "AppController.h"
#include "GuiTestEnv.h"
#include "ScriptedResponder.h"
#include "ui_MappingWindow.h"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::test;

namespace {

// Port 950 and SSL 0 unless given.
TtyPortItem row(const char* name, const char* ip, int port = 950, int ssl = 0) { return {name, ip, port, ssl}; }

bool applyEnabled(AppController& w) { return w.ui().buttonApply->isEnabled(); }
bool resetEnabled(AppController& w) { return w.ui().reset_button->isEnabled(); }
QString labelOf(AppController& w) { return w.ui().pair_info_field->text(); }

// Types `text` into a cell through the table's model, as an editor commits it.
void editCell(AppController& w, int r, const QString& title, const QString& text) {
    // Goes through setData with EditRole, the path a committed editor takes, so the same checks
    // and warnings run as for typing.
    MappingTableModel* model = w.mappingModel();
    model->setData(model->index(r, model->columnOf(title)), text, Qt::EditRole);
}

void clickHeader(AppController& w, const QString& title) {
    QHeaderView* header = w.tableTtyPort()->horizontalHeader();
    const int column = w.mappingModel()->columnOf(title);
    // Clicks the middle of the column's header section in viewport coordinates, so the view's own
    // header-click sorting runs.
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

class AppControllerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // CORVANE_HOME points at a directory that does not exist yet. The controller must create it
    // and write a table holding only the header.
    void firstStartCreatesTheInstallDirectoryWithTheDefaultTable() {
        GuiEnv env;
        const std::string home = env.home / "new/Corvane";
        ::setenv("CORVANE_HOME", home.c_str(), 1);
        AppController w;
        QVERIFY(testsupport::fileExists(home + "/tolvattyd.cf"));
        QCOMPARE(testsupport::readFile(home + "/tolvattyd.cf"), kHeader);
        struct stat st {};
        QCOMPARE(::stat((home + "/tolvattyd.cf").c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0644u);  // writable, unlike the resource it came from
        QCOMPARE(labelOf(w), QString("0 items"));
        // With no rows, Apply, Reset, Detach and Modify are off, but Security stays on.
        QVERIFY(!applyEnabled(w) && !resetEnabled(w) && !w.ui().buttonDetach->isEnabled() &&
                !w.ui().buttonModify->isEnabled() && w.ui().buttonSecurity->isEnabled());
    }

    void startUpReadsTheTableAndCountsItsNamesAsTaken() {
        GuiEnv env;
        env.writeTable({row("ttys002", "10.0.0.5"), row("ttys001", "10.0.0.6")});
        AppController w;
        // Rows keep the file's order, unsorted. Both names count as taken, so the allocator's next
        // spare is ttys003.
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys002", "ttys001"}));
        QVERIFY(isTtySetExist("ttys001") && isTtySetExist("ttys002"));
        QCOMPARE(getTtySetAnySpare().value_or(""), std::string("ttys003"));
        // No is one-based, so the second row shows 2. Baud has no value and shows null. The
        // in-effect model shows SSL 0 as Unencrypted, while the mapping model shows the number.
        QCOMPARE(w.mappingModel()->cellText("No", 1), QString("2"));
        QCOMPARE(w.mappingModel()->cellText("SSL", 0), QString("0"));
        QCOMPARE(w.mappingModel()->cellText("Baud", 0), QString("null"));
        QCOMPARE(w.inEffectModel()->cellText("SSL", 0), QString("Unencrypted"));
        QCOMPARE(w.mappingModel()->cellText("State", 0), QString());  // no state read yet: blank
    }

    // The same rows in reverse order count as no change. Changing SSL and then restoring it turns
    // Apply and Reset on and off again.
    void applyAndResetFollowTheDifferenceIgnoringRowOrder() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5"), row("ttys002", "10.0.0.6")});
        AppController w;
        w.setTtyPortArray({row("ttys002", "10.0.0.6"), row("ttys001", "10.0.0.5")});
        QVERIFY(!applyEnabled(w) && !resetEnabled(w));
        editCell(w, 0, "SSL", "1");
        QVERIFY(applyEnabled(w) && resetEnabled(w));
        editCell(w, 0, "SSL", "0");
        QVERIFY(!applyEnabled(w) && !resetEnabled(w));
    }

    // One row takes the singular "item". Once any row is selected, the label switches to the "n of
    // m selected" form.
    void countLabel_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QString>("label");
        QTest::newRow("none") << 0 << QList<int>{} << "0 items";
        QTest::newRow("one") << 1 << QList<int>{} << "1 item";
        QTest::newRow("seven") << 7 << QList<int>{} << "7 items";
        QTest::newRow("1 of 3") << 3 << QList<int>{1} << "1 of 3 selected";
        QTest::newRow("1 of 1") << 1 << QList<int>{0} << "1 of 1 selected";
        QTest::newRow("2 of 3") << 3 << QList<int>{0, 2} << "2 of 3 selected";
    }
    void countLabel() {
        QFETCH(int, rows);
        QFETCH(QList<int>, selected);
        QFETCH(QString, label);
        GuiEnv env;
        AppController w;
        std::vector<TtyPortItem> list;
        // Names run ttys010, ttys011, and so on, with ports 950 upward, so no two rows clash.
        for (int i = 0; i < rows; ++i) list.push_back({"ttys01" + std::to_string(i), "10.0.0.5", 950 + i, 0});
        w.setTtyPortArray(list);
        w.selectRows(std::vector<int>(selected.begin(), selected.end()));
        QCOMPARE(labelOf(w), label);
        QCOMPARE(w.ui().buttonDetach->isEnabled(), !selected.isEmpty());
        QCOMPARE(w.ui().buttonModify->isEnabled(), !selected.isEmpty());
    }

    void clickOnTheWindowBackgroundClearsTheSelection() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        w.selectRows({0});
        // Two pixels in from the window's bottom-left corner, away from the table.
        QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(2, w.height() - 2));
        QVERIFY(w.selectedRows().empty());
        QVERIFY(!w.ui().buttonDetach->isEnabled());
    }

    // These heights fit 50 plus 19 per row: five rows give 145. Eight would give 202, which is
    // held at 200.
    void popoverHeightFollowsTheFile_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("height");
        QTest::newRow("empty") << 0 << 50;
        QTest::newRow("five") << 5 << 145;
        QTest::newRow("eight, capped") << 8 << 200;
    }
    void popoverHeightFollowsTheFile() {
        QFETCH(int, rows);
        QFETCH(int, height);
        GuiEnv env;
        AppController w;
        w.show();
        std::vector<TtyPortItem> list;
        // SSL 1 rows, so the in-effect model must show Encrypted.
        for (int i = 0; i < rows; ++i) list.push_back({"ttys02" + std::to_string(i), "10.0.0.5", 950 + i, 1});
        env.writeTable(list);  // the popover reads the file when it opens
        // An enter event on the info view is what opens the popover.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(w.ui().tolvattyd_info_view, &enter);
        QVERIFY(w.popover()->isVisible());
        QCOMPARE(w.popover()->size(), QSize(470, height));
        QCOMPARE(w.tolvattydTable()->model()->rowCount(), rows);
        if (rows > 0) QCOMPARE(w.inEffectModel()->cellText("SSL", 0), QString("Encrypted"));
        w.popover()->hide();
    }

    // A name past ttys999, an address with only three parts, a port above 65535, and an SSL value
    // above 2.
    void editingRefusesBadValuesAndKeepsTheOldOne_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("warning");
        QTest::newRow("name") << "TTY Name" << "ttys1000"
                              << "The TTY name \"ttys1000\" is invalid.\nValid TTY name ranges from ttys000 to ttys999.";
        QTest::newRow("address") << "IP Address" << "10.0.5" << "The IP address \"10.0.5\" is invalid.";
        QTest::newRow("port") << "Port" << "65536"
                              << "The data port \"65536\" is invalid.\nThe number should range from 0 to 65535.";
        QTest::newRow("ssl") << "SSL" << "3"
                             << "The SSL setting \"3\" is invalid.\nThe setting should be \"0\", \"1\", or \"2\".";
    }
    void editingRefusesBadValuesAndKeepsTheOldOne() {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, warning);
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        ScriptedResponder responder;
        editCell(w, 0, title, text);
        QCOMPARE(responder.alerts.size(), size_t(1));
        QCOMPARE(responder.lastTitle(), QString("[WARNING]"));
        QCOMPARE(responder.lastText(), warning);
        // The refused edit keeps the old row, so nothing differs from the file and Apply stays
        // off.
        QVERIFY(w.ttyPortArray()[0].isEqualToTty(row("ttys001", "10.0.0.5")));
        QVERIFY(!applyEnabled(w));
    }

    void editingAcceptsGoodValues() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        ScriptedResponder responder;
        editCell(w, 0, "TTY Name", "ttys000");
        editCell(w, 0, "Port", "");  // empty reads as 0
        // A leading zero is accepted: 02 reads as SSL 2.
        editCell(w, 0, "SSL", "02");
        QVERIFY(responder.alerts.empty());
        QVERIFY(w.ttyPortArray()[0].isEqualToTty(row("ttys000", "10.0.0.5", 0, 2)));
        QVERIFY(!isTtySetExist("ttys000"));  // editing leaves the name set alone
        QVERIFY(applyEnabled(w));
    }

    void addressQuestionBothWays_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("OK: every row with that address")
            << kFirstButton << QStringList{"10.0.0.6", "10.0.0.6", "10.0.0.7", "10.0.0.6"};
        QTest::newRow("Cancel: this row only")
            << kSecondButton << QStringList{"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.5"};
    }
    void addressQuestionBothWays() {
        QFETCH(int, answer);
        QFETCH(QStringList, after);
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5", 950), row("ttys002", "10.0.0.5", 951), row("ttys003", "10.0.0.7"),
                        row("ttys004", "10.0.0.5", 952)});
        AppController w;
        ScriptedResponder responder;
        responder.answer(answer);
        editCell(w, 1, "IP Address", "10.0.0.6");
        QCOMPARE(responder.lastTitle(), QString("[Notification]"));
        QCOMPARE(responder.lastText(), QString("Also modify all the IP Addresses:\n10.0.0.5\ninto:\n 10.0.0.6\n"));
        QStringList got;
        for (const auto& a : addresses(w.ttyPortArray())) got << QString::fromStdString(a);
        QCOMPARE(got, after);
        // The question comes even when the address stays the same.
        responder.answer(kSecondButton);
        editCell(w, 2, "IP Address", "10.0.0.7");
        // The unchanged address still asked, making two alerts in all.
        QCOMPARE(responder.alerts.size(), size_t(2));
    }

    void headerClicksSortTheWorkingList() {
        GuiEnv env;
        env.writeTable({row("ttys003", "9.0.0.1"), row("ttys001", "10.0.0.2"), row("ttys002", "192.168.1.10"),
                        row("ttys004", "192.168.1.9")});
        AppController w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Sorting by No gives the file's order back.
        clickHeader(w, "No");
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys003", "ttys001", "ttys002", "ttys004"}));
        clickHeader(w, "IP Address");  // ascending, as text
        QCOMPARE(addresses(w.ttyPortArray()),
                 (std::vector<std::string>{"10.0.0.2", "192.168.1.10", "192.168.1.9", "9.0.0.1"}));
        clickHeader(w, "IP Address");  // descending
        QCOMPARE(addresses(w.ttyPortArray()).front(), std::string("9.0.0.1"));
        // The descriptor callback sorts directly, here by name, descending.
        w.sortDescriptorsDidChange("TTY Name", Qt::DescendingOrder);
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys004", "ttys003", "ttys002", "ttys001"}));
        QVERIFY(!applyEnabled(w));  // order alone is no change
        ScriptedResponder responder;
        responder.answer(kSecondButton);  // "No"
        w.close();  // ... but the close check sees it
        QCOMPARE(responder.alerts.size(), size_t(1));
        QCOMPARE(responder.lastTitle(), QString("Caution!"));
        QCOMPARE(responder.alerts[0].buttons, (QStringList{"Apply", "No"}));
        // Answering No at the close check puts the list back in the file's order.
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys003", "ttys001", "ttys002", "ttys004"}));
    }

    void detachAsksAndRemovesTheSelectedRows() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5", 950, 2), row("ttys002", "10.0.0.6"), row("ttys003", "10.0.0.7", 951, 1)});
        AppController w;
        ScriptedResponder responder;
        w.selectRows({0, 2});
        // Declining keeps all three rows, and their names stay taken.
        responder.answer(kSecondButton);
        w.clickDetach();
        // SSL 2 reads as Encrypted & Authenticated and SSL 1 as Encrypted. Unselected row 1 is not
        // listed.
        QCOMPARE(responder.lastText(), QString("The selected rows:\n\nttys001 | 10.0.0.5 | 950 | Encrypted & Authenticated\n"
                                               "ttys003 | 10.0.0.7 | 951 | Encrypted\n\nwill be dettached."));
        QCOMPARE(w.ttyPortArray().size(), size_t(3));
        QVERIFY(isTtySetExist("ttys001") && isTtySetExist("ttys003"));

        // Confirming removes rows 0 and 2 and frees their names. ttys002 stays taken, and the
        // emptied selection turns Detach off.
        responder.answer(kFirstButton);
        w.clickDetach();
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys002"}));
        QVERIFY(!isTtySetExist("ttys001") && !isTtySetExist("ttys003") && isTtySetExist("ttys002"));
        QVERIFY(applyEnabled(w));
        QCOMPARE(labelOf(w), QString("1 item"));
        QVERIFY(!w.ui().buttonDetach->isEnabled());

        w.clickDetach();  // nothing selected: no question
        QCOMPARE(responder.alerts.size(), size_t(2));
    }

    // Reset and the close check's "No" bring detached rows back; their names
    // must count as taken again, or the allocator hands them out twice.
    void restoredRowsTakeTheirNamesBack_data() {
        QTest::addColumn<bool>("viaClose");
        QTest::newRow("Reset") << false;
        QTest::newRow("close, No") << true;
    }
    void restoredRowsTakeTheirNamesBack() {
        QFETCH(bool, viaClose);
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5"), row("ttys002", "10.0.0.6")});
        AppController w;
        ScriptedResponder responder;
        w.selectRows({0});
        responder.answer(kFirstButton);
        w.clickDetach();
        QVERIFY(!isTtySetExist("ttys001"));
        // Reset is confirmed with the first button. At the close check, the second button is No,
        // which throws the changes away.
        responder.answer(viaClose ? kSecondButton : kFirstButton);
        if (viaClose)
            w.windowShouldClose();
        else
            w.clickReset();
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys001", "ttys002"}));
        QVERIFY(isTtySetExist("ttys001"));
        // ttys001 is taken again, so the next spare is ttys003 rather than ttys001.
        QCOMPARE(getTtySetAnySpare().value_or(""), std::string("ttys003"));
        QVERIFY(!applyEnabled(w) && !resetEnabled(w));
        QVERIFY(responder.unanswered.empty());
    }

    void resetCancelledKeepsTheChanges() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        ScriptedResponder responder;
        // An emptied list is a change. Declining the Reset question keeps it, so Apply stays on.
        w.setTtyPortArray({});
        responder.answer(kSecondButton);
        w.clickReset();
        QCOMPARE(responder.lastText(), QString("Do you want to reset the chages?"));
        QVERIFY(w.ttyPortArray().empty());
        QVERIFY(applyEnabled(w));
    }

    void closeWithNoDropsAttachedRowsAndTheirNames() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        w.show();
        ScriptedResponder responder;
        std::vector<TtyPortItem> rows = w.ttyPortArray();
        for (const char* name : {"ttys002", "ttys003"}) {
            // Names are marked taken by hand. Ports follow the row count, so the two new rows get
            // 951 and 952.
            addTtySet(name);  // as Attach does
            rows.push_back(row(name, "10.0.0.9", 950 + static_cast<int>(rows.size())));
        }
        w.setTtyPortArray(rows);
        // No drops the two added rows and frees their names. close() still returns true and hides
        // the window.
        responder.answer(kSecondButton);
        QVERIFY(w.close());
        QVERIFY(!w.isVisible());
        QCOMPARE(responder.lastText(),
                 QString("One or more settings have been changed.\nDo you want to apply the settings now?"));
        QCOMPARE(names(w.ttyPortArray()), (std::vector<std::string>{"ttys001"}));
        QVERIFY(!isTtySetExist("ttys002") && !isTtySetExist("ttys003") && isTtySetExist("ttys001"));
        QVERIFY(!applyEnabled(w));

        w.show();  // unchanged now: closes without a question
        QVERIFY(w.close());
        QCOMPARE(responder.alerts.size(), size_t(1));
    }

    void closeWithApplyThatIsRefusedKeepsTheChanges() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        w.show();
        ScriptedResponder responder;
        // Two rows share ttys001. The close check's Apply runs the checks, which refuse the
        // duplicate, so the file keeps one row and the list keeps both, although the close itself
        // returns true.
        w.setTtyPortArray({row("ttys001", "10.0.0.5"), row("ttys001", "10.0.0.6")});
        responder.answer(kFirstButton);  // "Apply"
        QVERIFY(w.close());
        QCOMPARE(responder.lastText(), QString("The TTY name \"ttys001\" is duplicated.\nPlease check again."));
        QCOMPARE(w.ttyPortArray().size(), size_t(2));
        QCOMPARE(env.table(), GuiEnv::tableText({row("ttys001", "10.0.0.5")}));
    }

    // Each refused check: its warning, the offending rows selected, no
    // question asked and nothing written.
    void applyChecksRefuseInOrder_data() {
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("list");
        QTest::newRow("name held by another program")
            << "The TTY name \"ttys904\" already exists in \"/dev\" but not in \"tolvattyd.cf\".\n Please check again"
            << QList<int>{1, 3} << 0;  // high numbers: no pty of the machine has them
        QTest::newRow("duplicate name") << "The TTY name \"ttys905\" is duplicated.\nPlease check again."
                                        << QList<int>{1, 2} << 1;
        QTest::newRow("duplicate device port")
            << "The IP \"10.0.0.5\" with port \"950\" is duplicated.\nPlease check again." << QList<int>{0, 2} << 2;
    }
    void applyChecksRefuseInOrder() {
        QFETCH(QString, warning);
        QFETCH(QList<int>, selected);
        QFETCH(int, list);
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        testsupport::writeFile(env.dev / "ttys904", "");  // held by someone else
        testsupport::writeFile(env.dev / "ttys001", "");  // ours: the daemon made it
        const std::vector<std::vector<TtyPortItem>> lists = {
            {row("ttys001", "10.0.0.5"), row("ttys904", "10.0.0.6"), row("ttys905", "10.0.0.6", 951),
             row("ttys904", "10.0.0.7"), row("ttys905", "10.0.0.6", 951)},
            {row("ttys001", "10.0.0.5"), row("ttys905", "10.0.0.6"), row("ttys905", "10.0.0.7"),
             row("ttys906", "10.0.0.5")},
            {row("ttys001", "10.0.0.5"), row("ttys906", "10.0.0.6"), row("ttys907", "10.0.0.5", 950)},
        };
        // The file as it stood, to prove a refused Apply writes nothing.
        const std::string before = env.table();
        AppController w;
        ScriptedResponder responder;
        w.setTtyPortArray(lists[static_cast<size_t>(list)]);
        w.clickApply();
        QCOMPARE(responder.alerts.size(), size_t(1));
        QCOMPARE(responder.lastTitle(), QString("[WARNING]"));
        QCOMPARE(responder.lastText(), warning);
        QCOMPARE(w.selectedRows(), std::vector<int>(selected.begin(), selected.end()));
        QCOMPARE(env.table(), before);
        QVERIFY(applyEnabled(w));
    }

    // The list passes the checks, so the confirmation question comes. Declining it leaves the file
    // as it was and Apply on.
    void applyCancelledAtTheQuestionWritesNothing() {
        GuiEnv env;
        env.writeTable({row("ttys001", "10.0.0.5")});
        AppController w;
        ScriptedResponder responder;
        w.setTtyPortArray({row("ttys001", "10.0.0.5"), row("ttys902", "10.0.0.6")});
        responder.answer(kSecondButton);
        w.clickApply();
        QCOMPARE(responder.lastText(), QString("Do you want to apply the chages?"));
        QCOMPARE(env.table(), GuiEnv::tableText({row("ttys001", "10.0.0.5")}));
        QVERIFY(applyEnabled(w));
    }
};

QTEST_MAIN(AppControllerTest)
#include "AppControllerTest.moc"
