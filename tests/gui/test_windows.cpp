#include "gui/prompts.h"
#include "gui/mainunit.h"
#include "gui/windows.h"
#include "core/text/codepage.h"
#include "gui/addunit.h"
#include "core/intake/mailto.h"
#include "core/sendlog/sendlogstore.h"
#include "gui/historychart.h"
#include "support/rawsql.h"
#include "support/teststore.h"
#include "gui/logform.h"
#include "gui/about.h"
#include "gui/addmail.h"
#include "gui/dkimkeys.h"
#include "core/settings/dkimsettings.h"
#include "gui/addserver.h"
#include "gui/addtext.h"
#include "core/settings/settingsfile.h"
#include "gui/setup.h"
#include "gui/suppressform.h"
#include "support/tempdir.h"
#include "support/wait.h"

#include <QCheckBox>
#include <QFile>
#include <QTextBrowser>
#include <QStyle>
#include <QStyleOption>
#include <QClipboard>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QMimeData>
#include <QComboBox>
#include <QSqlDatabase>
#include <QTableView>
#include <QSqlQuery>
#include <gtest/gtest.h>

namespace {

class WindowsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CodePage::setName("CP1252");
        Prompts::setTestMode(true);
        Prompts::reported().clear();
        SetAppDir(data.path());
        store = std::make_unique<SendLogStore>(data.path() + "/db/sendlog.db");
        windows = std::make_unique<AppWindows>(store.get());
        windows->intake->beepPauseMs = 0;
    }
    void TearDown() override { windows.reset(); }

    template <typename T>
    static T* in(QWidget* parent, const char* name)
    {
        T* w = parent->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Runs the action once the next modal dialog is up.
    static void whenModal(const std::function<void()>& action)
    {
        QTimer::singleShot(0, [action] {
            waitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
            action();
        });
    }
    static void click(QWidget* parent, const char* name) { QTest::mouseClick(in<QPushButton>(parent, name), Qt::LeftButton); }
    QStringList listItems(const char* name)
    {
        QStringList items;
        QListWidget* list = in<QListWidget>(windows->setup, name);
        for (int i = 0; i < list->count(); ++i)
            items.append(list->item(i)->text());
        return items;
    }
    void openSetup()
    {
        windows->setup->show();
        windows->setup->FormShow();
    }

    QTemporaryDir data;
    std::unique_ptr<SendLogStore> store;
    std::unique_ptr<AppWindows> windows;
};

} // namespace

TEST_F(WindowsTest, SettingsWindowStartsEmpty)
{
    openSetup();
    EXPECT_TRUE(listItems("LstServer").isEmpty());
    for (const char* b : {"BtmServerEdit", "BtmServerDel", "BtmViewEdit", "BtmViewDel", "BtmTextEdit", "BtmTextDel"})
        EXPECT_FALSE(in<QPushButton>(windows->setup, b)->isEnabled()) << b;
    EXPECT_TRUE(in<QCheckBox>(windows->setup, "ChkRe")->isChecked());
}

// The shared store is set in the settings window: a URL that cannot be used is refused with why,
// one with a password is never kept, and a change says when it takes effect.
TEST_F(WindowsTest, SharedStoreIsSetInTheSettingsWindow)
{
    openSetup();
    QLineEdit* edit = in<QLineEdit>(windows->setup, "EdtStore");
    EXPECT_TRUE(edit->text().isEmpty());
    edit->setText("postgresql://mailer:secret@db.example.org/campaigns");
    click(windows->setup, "BtmOk");
    ASSERT_EQ(Prompts::reported().size(), 1);
    EXPECT_TRUE(Prompts::reported().last().contains("~/.pgpass")) << Prompts::reported().last().toStdString();
    EXPECT_TRUE(windows->setup->isVisible());
    EXPECT_TRUE(ReadStoreUrl().isEmpty());
    EXPECT_FALSE(QFile::exists(IniPath()) && ReadFileBytes(IniPath()).contains("secret"));

    edit->setText(" postgresql://mailer@db.example.org:6543/campaigns ");
    click(windows->setup, "BtmOk");
    EXPECT_EQ(ReadStoreUrl(), "postgresql://mailer@db.example.org:6543/campaigns");
    EXPECT_TRUE(Prompts::reported().last().contains("from its next start")) << Prompts::reported().last().toStdString();
    EXPECT_FALSE(windows->setup->isVisible());
    openSetup();
    EXPECT_EQ(edit->text(), "postgresql://mailer@db.example.org:6543/campaigns");
    edit->clear();
    click(windows->setup, "BtmOk");
    EXPECT_TRUE(ReadStoreUrl().isEmpty());
    EXPECT_TRUE(Prompts::reported().last().contains("this computer's own file"));
}

TEST_F(WindowsTest, AddsAServerThroughItsDialog)
{
    StoreServer(std::nullopt, {"old.example.com", "x", "", "587", "1"});
    openSetup();
    QTimer::singleShot(0, [this] {
        QDialog* d = windows->serverDialog;
        waitUntil([d] { return d->isVisible(); }, 5000);
        EXPECT_EQ(d->windowTitle(), "Add An SMTP Server");
        EXPECT_EQ(in<QLineEdit>(d, "EdtPort")->text(), "25");
        EXPECT_FALSE(in<QCheckBox>(d, "ChbSSL")->isChecked());
        EXPECT_TRUE(in<QLineEdit>(d, "EdtServerName")->text().isEmpty());
        // Blank host or account is refused and the dialog stays open.
        in<QLineEdit>(d, "EdtServerName")->setText("   ");
        in<QLineEdit>(d, "EdtUser")->setText("me");
        click(d, "BtmOk");
        EXPECT_EQ(Prompts::reported().last(), "Error: SMTP server and account can NOT be blank");
        EXPECT_TRUE(d->isVisible());
        // A name the settings file cannot hold is refused with its reason.
        in<QLineEdit>(d, "EdtServerName")->setText("a=b");
        click(d, "BtmOk");
        EXPECT_TRUE(Prompts::reported().last().contains("\"=\""));
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), in<QLineEdit>(d, "EdtServerName"));
        // The focus goes to the field that holds what was refused.
        in<QLineEdit>(d, "EdtServerName")->setText("smtp.new.com");
        in<QLineEdit>(d, "EdtUser")->setText("me,too");
        click(d, "BtmOk");
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), in<QLineEdit>(d, "EdtUser"));
        in<QLineEdit>(d, "EdtUser")->setText("me");
        in<QLineEdit>(d, "EdtPasswd")->setText("pw");
        {
            // Every character of the password shows as "*".
            auto* password = in<QLineEdit>(d, "EdtPasswd");
            QStyleOptionFrame option;
            option.initFrom(password);
            EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, password), int('*'));
        }
        QTest::mouseClick(in<QCheckBox>(d, "ChbSSL"), Qt::LeftButton);
        EXPECT_EQ(in<QLineEdit>(d, "EdtPort")->text(), "465");
        EXPECT_FALSE(in<QCheckBox>(d, "ChbPlainLogin")->isChecked());
        in<QCheckBox>(d, "ChbPlainLogin")->setChecked(true);
        click(d, "BtmOk");
        if (d->isVisible()) {
            ADD_FAILURE() << "the dialog did not close";
            d->reject();
        }
    });
    click(windows->setup, "BtmServerAdd");
    EXPECT_EQ(listItems("LstServer"), (QStringList{"old.example.com", "smtp.new.com"}));
    QString account, ssl, port, password;
    LookupServer("smtp.new.com", account, ssl, port, password);
    EXPECT_EQ(account + "|" + ssl + "|" + port + "|" + password, "me|1|465|pw");
    // Login without TLS is allowed in a section of its own; the server's value keeps its fields.
    EXPECT_TRUE(ReadPlainLoginAllowed("smtp.new.com"));
    EXPECT_FALSE(ReadPlainLoginAllowed("old.example.com"));
}

TEST_F(WindowsTest, EditingAServerKeyKeepsItsPlaceUntilReopened)
{
    StoreServer(std::nullopt, {"a.example.com", "x", "", "587", "1"});
    StoreServer(std::nullopt, {"b.example.com", "y", "", "25", "0"});
    openSetup();
    in<QListWidget>(windows->setup, "LstServer")->setCurrentRow(0);
    EXPECT_EQ(in<QPlainTextEdit>(windows->setup, "MemCaption")->toPlainText(),
              "Outgoing Mail Server (SMTP): a.example.com\nAccount Name: x\nSSL: 1\nPort: 587\nPassword: **********");
    QTimer::singleShot(0, [this] {
        QDialog* d = windows->serverDialog;
        waitUntil([d] { return d->isVisible(); }, 5000);
        EXPECT_EQ(d->windowTitle(), "Edit SMTP Server");
        EXPECT_TRUE(in<QCheckBox>(d, "ChbSSL")->isChecked());
        EXPECT_EQ(in<QLineEdit>(d, "EdtPort")->text(), "587");
        QTest::mouseClick(in<QCheckBox>(d, "ChbSSL"), Qt::LeftButton);
        EXPECT_EQ(in<QLineEdit>(d, "EdtPort")->text(), "25");
        QTest::mouseClick(in<QCheckBox>(d, "ChbSSL"), Qt::LeftButton);
        EXPECT_EQ(in<QLineEdit>(d, "EdtPort")->text(), "465");
        in<QLineEdit>(d, "EdtServerName")->setText("c.example.com");
        click(d, "BtmOk");
    });
    click(windows->setup, "BtmServerEdit");
    EXPECT_EQ(listItems("LstServer"), (QStringList{"c.example.com", "b.example.com"}));
    windows->setup->FormShow();
    EXPECT_EQ(listItems("LstServer"), (QStringList{"b.example.com", "c.example.com"}));
}

TEST_F(WindowsTest, DeleteAsksAndThenDisablesTheButtons)
{
    StoreSender(std::nullopt, {"a@example.com", "A"});
    openSetup();
    in<QListWidget>(windows->setup, "LstView")->setCurrentRow(0);
    EXPECT_EQ(in<QPlainTextEdit>(windows->setup, "MemCaption")->toPlainText(),
              "Display Name\nYour Email Address: a@example.com\nDisplay Name: A");
    EXPECT_TRUE(in<QPushButton>(windows->setup, "BtmViewDel")->isEnabled());
    Prompts::queueAnswer(QMessageBox::Cancel);
    click(windows->setup, "BtmViewDel");
    EXPECT_EQ(Prompts::reported().last(), "yes: Are you sure you want to delete this email address?(a@example.com)");
    EXPECT_EQ(ListSenders(), QStringList{"a@example.com"});
    Prompts::queueAnswer(QMessageBox::Ok);
    click(windows->setup, "BtmViewDel");
    EXPECT_TRUE(ListSenders().isEmpty());
    EXPECT_TRUE(listItems("LstView").isEmpty());
    EXPECT_FALSE(in<QPushButton>(windows->setup, "BtmViewEdit")->isEnabled());
    EXPECT_FALSE(in<QPushButton>(windows->setup, "BtmViewDel")->isEnabled());
    EXPECT_TRUE(in<QPlainTextEdit>(windows->setup, "MemCaption")->toPlainText().isEmpty());
}

TEST_F(WindowsTest, NewContentShowsItsPathAndCancelLeavesNoFile)
{
    openSetup();
    QString shownPath;
    QTimer::singleShot(0, [&] {
        QDialog* d = windows->contentDialog;
        waitUntil([d] { return d->isVisible(); }, 5000);
        shownPath = in<QPlainTextEdit>(d, "MemText")->toPlainText();
        // The new body's path line is selected: typing the text replaces it.
        EXPECT_EQ(in<QPlainTextEdit>(d, "MemText")->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n'), shownPath);
        click(d, "BtmCancel");
    });
    click(windows->setup, "BtmTextAdd");
    EXPECT_TRUE(shownPath.startsWith(AppDir())) << shownPath.toStdString();
    EXPECT_TRUE(shownPath.trimmed().endsWith(".txt"));
    EXPECT_FALSE(QFile::exists(shownPath.trimmed()));
    EXPECT_TRUE(ListContents().isEmpty());

    QTimer::singleShot(0, [&] {
        QDialog* d = windows->contentDialog;
        waitUntil([d] { return d->isVisible(); }, 5000);
        in<QPlainTextEdit>(d, "MemText")->setPlainText("Hello [= PARAM1 =]\nBye");
        click(d, "BtmOk"); // an empty title cannot be a name in the settings file
        EXPECT_EQ(Prompts::reported().last(), "Error: The name must not be empty.");
        in<QLineEdit>(d, "EdtMailTitle")->setText("News");
        click(d, "BtmOk");
        if (d->isVisible()) {
            ADD_FAILURE() << "the dialog did not close";
            d->reject();
        }
    });
    click(windows->setup, "BtmTextAdd");
    ASSERT_EQ(ListContents(), QStringList{"News"});
    EXPECT_EQ(readAll(AppDir() + LookupContent("News")), "Hello [= PARAM1 =]\r\nBye");
}

TEST_F(WindowsTest, ReturnReceiptIsSavedOnlyByClose)
{
    openSetup();
    in<QCheckBox>(windows->setup, "ChkRe")->setChecked(false);
    windows->setup->reject(); // the close box
    EXPECT_TRUE(ReadReturnReceipt());
    openSetup();
    in<QCheckBox>(windows->setup, "ChkRe")->setChecked(false);
    click(windows->setup, "BtmOk");
    EXPECT_FALSE(ReadReturnReceipt());
}

TEST_F(WindowsTest, IntakeCapturesTheClipboardAndChecksDuplicates)
{
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("old@example.com", true)), "");
    TAddForm* form = windows->intake;
    form->show();
    QApplication::clipboard()->setText("MAILTO:New@Example.com\r\nmailto:new@example.com\r\nmailto:old@example.com");
    ASSERT_TRUE(waitUntil([form] { return form->status().contains("old@example.com"); }, 5000)) << form->status().toStdString();
    EXPECT_EQ(in<QPlainTextEdit>(form, "MailMo")->toPlainText(), "new@example.com");
    EXPECT_EQ(form->status(), "old@example.com This email address already exists.");

    // With "Send" an address from the log is taken without a question.
    in<QRadioButton>(form, "rdbSend")->setChecked(true);
    form->CaptureText("mailto:old@example.com");
    EXPECT_EQ(form->status(), "old@example.com Email address added successfully.");
    // With the question box, No is the default.
    in<QRadioButton>(form, "rdbNoSend")->setChecked(true);
    QTest::mouseClick(in<QCheckBox>(form, "chkTip"), Qt::LeftButton);
    EXPECT_FALSE(in<QRadioButton>(form, "rdbSend")->isEnabled());
    in<QPlainTextEdit>(form, "MailMo")->clear();
    form->CaptureText("mailto:old@example.com\r\n");
    EXPECT_EQ(Prompts::reported().last(),
              "确认: [old@example.com]I have sent an email to this address before. Are you sure you want to send again?");
    EXPECT_EQ(form->status(), "old@example.com This email address already exists.");
    EXPECT_TRUE(in<QPlainTextEdit>(form, "MailMo")->toPlainText().isEmpty());
    form->reject();
    QApplication::clipboard()->setText("mailto:after@example.com");
    QCoreApplication::processEvents();
    EXPECT_FALSE(in<QPlainTextEdit>(form, "MailMo")->toPlainText().contains("after@"));
    QTest::mouseClick(in<QCheckBox>(form, "chkTip"), Qt::LeftButton);
}

// A browser's copied link, a link to several, HTML with links: all captured. After OK the window
// says how many lines were left out and why, each of them one click away.
TEST_F(WindowsTest, IntakeCapturesEveryKindOfLinkAndSaysWhatWasLeftOut)
{
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("old@example.com", true)), "");
    ASSERT_TRUE(store->suppression().add({"gone@example.org"}, "asked"));
    windows->main->AppendEntries({"pending@example.com"});
    Prompts::reported().clear();
    QString memo;
    QTimer::singleShot(0, [&] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        auto* mimeData = new QMimeData;
        mimeData->setText("Wendy and Vic");
        mimeData->setHtml("<p><a href=\"mailto:wendy@example.org\">Wendy</a> and <a href='mailto:vic@example.org'>Vic</a></p>");
        QApplication::clipboard()->setMimeData(mimeData);
        waitUntil([form] { return form->status().contains("vic@example.org"); }, 5000);
        form->CaptureText("mailto:ann@example.org?subject=Hello\r\nmailto:bob@example.org,cy@example.org");
        auto* text = in<QPlainTextEdit>(form, "MailMo");
        text->appendPlainText("bob@example.org\npending@example.com\nold@example.com\ngone@example.org");
        memo = text->toPlainText();
        click(form, "BitBtn1");
    });
    windows->main->AddBtClick();
    EXPECT_EQ(memo.split('\n').mid(0, 5), (QStringList{"wendy@example.org", "vic@example.org", "ann@example.org",
                                                        "bob@example.org", "cy@example.org"}));
    EXPECT_EQ(windows->main->pending().entries(), (QStringList{"pending@example.com", "wendy@example.org", "vic@example.org",
                                                              "ann@example.org", "bob@example.org", "cy@example.org"}));
    ASSERT_FALSE(Prompts::reported().isEmpty());
    const QStringList report = Prompts::reported().last().split('\n');
    EXPECT_TRUE(report.first().endsWith("5 added, 4 left out: 2 duplicates, 1 already delivered, 1 suppressed.")) << report.first().toStdString();
    EXPECT_TRUE(report.contains("Line 6: bob@example.org is in the list already.")) << report.join('|').toStdString();
    EXPECT_TRUE(report.contains("Line 8: old@example.com was sent to before.")) << report.join('|').toStdString();
    EXPECT_TRUE(report.contains("Line 9: gone@example.org is on the suppression list (asked).")) << report.join('|').toStdString();
}

// Lists copied with plain line feeds are captured; an address follows pasted text without a blank
// line; a reopened window starts blank.
TEST_F(WindowsTest, IntakeTakesLineFeedListsAndStartsCleanEachTime)
{
    TAddForm* form = windows->intake;
    form->show();
    auto* memo = in<QPlainTextEdit>(form, "MailMo");
    memo->setPlainText("pasted@example.com\n");
    form->CaptureText("mailto:a@example.com\nmailto:b@example.com\n");
    EXPECT_EQ(memo->toPlainText(), "pasted@example.com\na@example.com\nb@example.com");
    EXPECT_EQ(form->status(), "b@example.com Email address added successfully.");
    form->reject();
    form->show();
    EXPECT_EQ(form->status(), "");
    EXPECT_TRUE(memo->toPlainText().isEmpty());
    form->reject();

    QTimer::singleShot(0, [&] {
        waitUntil([form] { return form->isVisible(); }, 5000);
        memo->setPlainText("c@example.com\nd@example.com\n");
        click(form, "BitBtn1");
    });
    windows->main->AddBtClick();
    EXPECT_EQ(windows->main->pending().entries(), (QStringList{"c@example.com", "d@example.com"}));
}

// Open file... once replaced what was typed, pasted or captured without a word. A list file now
// joins what is there; a table, which cannot share the text with other lines, replaces it only
// when the user says so.
TEST_F(WindowsTest, IntakeOpenFileAddsToWhatIsThere)
{
    ScopedWorkDir files;
    writeAll(files.file("list.txt"), "file1@example.com\r\nfile2@example.com\r\n");
    writeAll(files.file("table.csv"), "email,name\r\nt@example.com,Tee\r\n");
    TAddForm* form = windows->intake;
    form->show();
    auto* memo = in<QPlainTextEdit>(form, "MailMo");
    memo->setPlainText("typed@example.com");
    Prompts::queueFileName(files.file("list.txt"));
    click(form, "BtnOpenList");
    EXPECT_EQ(memo->toPlainText(), "typed@example.com\nfile1@example.com\nfile2@example.com\n");
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        Prompts::queueAnswer(answer);
        Prompts::queueFileName(files.file("table.csv"));
        click(form, "BtnOpenList");
        EXPECT_EQ(memo->toPlainText().startsWith("email,name"), answer == QMessageBox::Yes) << memo->toPlainText().toStdString();
    }
    form->reject();
}

TEST_F(WindowsTest, IntakeOkAppendsToThePendingList)
{
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("old@example.com", true)), "");
    windows->main->AppendEntries({"pending@example.com"});
    Prompts::reported().clear();
    QString left;
    QTimer::singleShot(0, [&] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        in<QPlainTextEdit>(form, "MailMo")->setPlainText("  Mixed@Example.com \nmixed@example.com\nnot-an-address\n"
                                                         "vic@example.org;Vic;Tartu\nMixed@Example.com\n\npending@example.com\n"
                                                         "old@example.com\n\"a b\"@example.org");
        click(form, "BitBtn1");
        left = in<QPlainTextEdit>(form, "MailMo")->toPlainText();
        form->reject();
    });
    windows->main->AddBtClick();
    // Lines that are not addresses stay in the window with their reasons; the rest are added.
    EXPECT_EQ(left, "not-an-address\nvic@example.org;Vic;Tartu");
    ASSERT_FALSE(Prompts::reported().isEmpty());
    EXPECT_TRUE(Prompts::reported().last().contains("Line 3: The address \"not-an-address\" is not a mailbox (it has no \"@\")"))
        << Prompts::reported().last().toStdString();
    EXPECT_TRUE(Prompts::reported().last().contains("Line 4: The address \"Vic\" is not a mailbox")) << Prompts::reported().last().toStdString();
    // One address in any letter case is one entry.
    EXPECT_EQ(windows->main->pending().entries(), (QStringList{"pending@example.com", "Mixed@Example.com", "\"a b\"@example.org"}));
    EXPECT_EQ(windows->main->run().allCount(), 3);
}

// A line that could never be sent is not added: the others are, the refused one stays in the
// memo with its reason reported, and the window stays open for it to be corrected.
TEST_F(WindowsTest, IntakeKeepsLinesThatCannotBeAddedAndSaysWhy)
{
    Prompts::reported().clear();
    bool stillOpen = false;
    QTimer::singleShot(0, [&] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        in<QPlainTextEdit>(form, "MailMo")->setPlainText(QStringLiteral("a@example.com\nb@example.com,x") + QChar(0)
                                                          + "y\nc@example.com");
        click(form, "BitBtn1");
        stillOpen = form->isVisible();
        EXPECT_EQ(in<QPlainTextEdit>(form, "MailMo")->toPlainText(), QStringLiteral("b@example.com,x") + QChar(0) + "y");
        EXPECT_EQ(form->status(), "1 line was not added.");
        form->reject();
    });
    windows->main->AddBtClick();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(windows->main->pending().entries(), (QStringList{"a@example.com", "c@example.com"}));
    ASSERT_EQ(Prompts::reported().size(), 1);
    EXPECT_TRUE(Prompts::reported().first().contains("Line 2: it holds a control character (U+0000)."))
        << Prompts::reported().first().toStdString();
}

// A store that refuses the new entries: the window says so and keeps the text for another try.
TEST_F(WindowsTest, IntakeThatCannotAddSaysSoAndKeepsTheText)
{
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db",
                                   "CREATE TRIGGER full BEFORE INSERT ON pending BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              "");
    Prompts::reported().clear();
    QString status;
    QString text;
    QTimer::singleShot(0, [&] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        in<QPlainTextEdit>(form, "MailMo")->setPlainText("a@example.com\nb@example.com");
        click(form, "BitBtn1");
        status = form->status();
        text = in<QPlainTextEdit>(form, "MailMo")->toPlainText();
        form->reject();
    });
    windows->main->AddBtClick();
    EXPECT_TRUE(status.startsWith("Adding failed: ")) << status.toStdString();
    EXPECT_TRUE(status.contains("disk full")) << status.toStdString();
    EXPECT_EQ(text, "a@example.com\nb@example.com");
    EXPECT_TRUE(windows->main->pending().entries().isEmpty());
    ASSERT_FALSE(Prompts::reported().isEmpty());
}

TEST_F(WindowsTest, HistoryListsCountsAndExports)
{
    TLogForm* log = windows->log;
    log->show();
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "0");
    const QString file = data.path() + "/log.txt";
    writeAll(file, "previous content\r\n");
    Prompts::queueFileName(file);
    click(log, "checkoutBt");
    EXPECT_EQ(readAll(file), "");

    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("a@example.com,Ann", true)), "");
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("b@example.com", false)), "");
    click(log, "refurbishBT");
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "2");
    // Above the table, the last 30 days: today holds one delivered and one failed row.
    ASSERT_EQ(log->chart()->days().size(), 30);
    EXPECT_EQ(log->chart()->days().last().day, QDate::currentDate());
    EXPECT_EQ(log->chart()->days().last().delivered, 1);
    EXPECT_EQ(log->chart()->days().last().failed, 1);
    EXPECT_EQ(log->chart()->days().first().delivered + log->chart()->days().first().failed, 0);
    // A delivery recorded meanwhile leaves the shown result alone until Refresh.
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("c@example.com", true)), "");
    EXPECT_EQ(log->rowCount(), 2);
    Prompts::queueFileName(data.path() + "/export");
    click(log, "checkoutBt");
    EXPECT_EQ(readAll(data.path() + "/export.txt"), "a@example.com,Ann\r\nb@example.com\r\n");

    log->dateEdit()->setDate(QDate(2001, 1, 1));
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "2"); // nothing until Refresh
    click(log, "refurbishBT");
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "0");
    log->hide();
    log->show();
    EXPECT_EQ(log->dateEdit()->date(), QDate::currentDate());
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "3");
}

TEST_F(WindowsTest, EveryWindowRendersToAPicture)
{
    QTemporaryDir shots;
    const QStringList files = RenderWindows(*windows, shots.path());
    EXPECT_EQ(files.size(), 10);
    for (const QString& f : files)
        EXPECT_GT(QFileInfo(f).size(), 1000) << f.toStdString();
}

// History shows failed rows with their code and reason; the filter picks what is shown, counted
// and exported.
TEST_F(WindowsTest, HistoryFiltersByOutcomeWithCodeAndReason)
{
    QList<qint64> ids;
    ASSERT_TRUE(store->appendPending({"bad@example.com"}, &ids));
    ASSERT_TRUE(store->recordRefusal(ids.first(), "bad@example.com", 550, "5.1.1 no such user", false));
    ASSERT_EQ(execAsAnotherProgram(data.path() + "/db/sendlog.db", LogRowStatement("good@example.com", true)), "");
    TLogForm* log = windows->log;
    log->show();
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "2");
    in<QComboBox>(log, "FilterCB")->setCurrentIndex(2);
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "1");
    auto* grid = in<QTableView>(log, "DBGrid");
    EXPECT_EQ(grid->model()->data(grid->model()->index(0, 1)).toString(), "bad@example.com");
    EXPECT_EQ(grid->model()->data(grid->model()->index(0, 3)).toInt(), 550);
    EXPECT_EQ(grid->model()->data(grid->model()->index(0, 4)).toString(), "5.1.1 no such user");
    const QString file = data.path() + "/failed.txt";
    Prompts::queueFileName(file);
    click(log, "checkoutBt");
    EXPECT_EQ(readAll(file), "bad@example.com\r\n");
    in<QComboBox>(log, "FilterCB")->setCurrentIndex(1);
    EXPECT_EQ(in<QLabel>(log, "countLB")->text(), "1");
    log->hide();
}

// The suppression list's window: an address added with its reason, a file imported, the list
// exported, a row removed; intake then leaves a suppressed address out and says so.
TEST_F(WindowsTest, SuppressionListWindowAndIntake)
{
    Prompts::reported().clear();
    ScopedWorkDir files;
    writeAll(files.file("in.txt"), "one@example.org\r\ntwo@example.org,Two\r\nnonsense\r\n");
    Prompts::queueFileName(files.file("in.txt"));
    Prompts::queueFileName(files.file("out.txt"));
    whenModal([this] {
        auto* form = qobject_cast<TFrmSuppress*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        in<QLineEdit>(form, "EdtSuppressAddress")->setText("Left@Example.COM");
        in<QLineEdit>(form, "EdtSuppressReason")->setText("unsubscribed");
        click(form, "BtnSuppressAdd");
        // The reason went with that address; the next one starts without it.
        EXPECT_EQ(in<QLineEdit>(form, "EdtSuppressReason")->text(), "");
        click(form, "BtnSuppressImport");
        click(form, "BtnSuppressExport");
        auto* table = in<QTableWidget>(form, "SuppressLB");
        EXPECT_EQ(table->rowCount(), 3);
        table->selectRow(1);
        click(form, "BtnSuppressRemove");
        EXPECT_EQ(table->rowCount(), 2);
        click(form, "BtnSuppressClose");
    });
    windows->main->SuppressClick();
    EXPECT_EQ(readAll(files.file("out.txt")), "Left@Example.COM\r\none@example.org\r\ntwo@example.org\r\n");
    ASSERT_EQ(Prompts::reported().size(), 1);
    EXPECT_TRUE(Prompts::reported().first().contains("nonsense")) << Prompts::reported().first().toStdString();
    QStringList kept;
    for (const SuppressionList::Row& r : store->suppression().rows())
        kept << r.address + " " + r.reason;
    EXPECT_EQ(kept, (QStringList{"Left@Example.COM unsubscribed", "two@example.org imported"}));

    Prompts::reported().clear();
    QTimer::singleShot(0, [this] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        in<QPlainTextEdit>(form, "MailMo")->setPlainText("a@example.org\nLeft@example.com,Lee\nb@example.org");
        click(form, "BitBtn1");
    });
    windows->main->AddBtClick();
    EXPECT_EQ(windows->main->pending().entries(), (QStringList{"a@example.org", "b@example.org"}));
    ASSERT_EQ(Prompts::reported().size(), 1);
    EXPECT_TRUE(Prompts::reported().first().contains("Line 2: Left@example.com is on the suppression list (unsubscribed)."))
        << Prompts::reported().first().toStdString();
}

// A table pasted into the intake window shows its first rows and the address column before OK;
// OK adds its rows as entries, reports the rows that cannot join, and keeps the header's names
// for placeholders.
TEST_F(WindowsTest, IntakeTakesASpreadsheetTable)
{
    Prompts::reported().clear();
    QTimer::singleShot(0, [this] {
        TAddForm* form = windows->intake;
        waitUntil([form] { return form->isVisible(); }, 5000);
        in<QPlainTextEdit>(form, "MailMo")->setPlainText("Name\tE-mail\tCity\nAnn\tann@example.org\tParis\n"
                                                          "Bo\tnot-an-address\tRome\nCy\tcy@example.org\t\"Oslo, Norway\"\n");
        auto* preview = in<QTableWidget>(form, "CsvPreview");
        EXPECT_TRUE(preview->isVisible());
        EXPECT_EQ(preview->rowCount(), 1); // Bo has no address, Cy's city a comma
        EXPECT_EQ(preview->item(0, 1)->text(), "ann@example.org");
        EXPECT_TRUE(in<QLabel>(form, "CsvColumn")->text().contains("Address column: E-mail"));
        // Another column chosen as the address: no row has one there.
        auto* column = in<QComboBox>(form, "CmbAddressColumn");
        EXPECT_EQ(column->currentText(), "E-mail");
        column->setCurrentIndex(0);
        emit column->activated(0);
        EXPECT_EQ(preview->rowCount(), 0);
        column->setCurrentIndex(1);
        emit column->activated(1);
        EXPECT_EQ(preview->rowCount(), 1);
        click(form, "BitBtn1");
    });
    windows->main->AddBtClick();
    EXPECT_EQ(windows->main->pending().entries(), QStringList{"ann@example.org,Ann,Paris"});
    EXPECT_EQ(store->fieldNames(), (QStringList{"Name", "City"}));
    ASSERT_EQ(Prompts::reported().size(), 1);
    EXPECT_TRUE(Prompts::reported().first().contains("Line 3: \"not-an-address\" is not an address.")) << Prompts::reported().first().toStdString();
    EXPECT_TRUE(Prompts::reported().first().contains("Line 4: the value \"Oslo, Norway\" of City holds a comma"));
}

// Help once asked the desktop to open the manual and said nothing when no program was there to
// open it. Without one the manual opens in a window of its own, rendered from its Markdown.
TEST_F(WindowsTest, HelpShowsTheManualWhenNothingElseCanOpenIt)
{
    const QString readme = QStringLiteral(BREVORA_TEST_SOURCE_DIR) + "/../README.md";
    ASSERT_TRUE(QFile::exists(readme));
    ShowManual(windows->main.get(), readme, [](const QUrl&) { return false; });
    QWidget* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "ManualWindow" && w->isVisible())
            shown = w;
    ASSERT_NE(shown, nullptr);
    auto* view = in<QTextBrowser>(shown, "ManualView");
    EXPECT_TRUE(view->toPlainText().startsWith("Brevora")) << view->toPlainText().left(80).toStdString();
    EXPECT_FALSE(view->toPlainText().contains("## ")); // rendered, not the Markdown source
    shown->close();
    // A program that opens it leaves no window of ours.
    bool asked = false;
    ShowManual(windows->main.get(), readme, [&](const QUrl& url) { asked = url.isLocalFile(); return true; });
    EXPECT_TRUE(asked);
}

// The sender dialog's DKIM keys: one made in the window signs for the domain, its record is shown
// to publish, a key file that cannot be used is refused with the reason, and Remove stops signing.
TEST_F(WindowsTest, DkimKeysAreMadeShownAndRemoved)
{
    TFrmDkimKeys keys("Example.COM");
    auto* table = keys.findChild<QTableWidget*>("DkimTable");
    auto* record = keys.findChild<QPlainTextEdit*>("EdtDkimRecord");
    ASSERT_TRUE(table && record);
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(DkimSummary("example.com"), "none: the server must sign");
    keys.findChild<QLineEdit*>("EdtDkimSelector")->setText("s1");
    keys.findChild<QComboBox*>("CmbDkimType")->setCurrentIndex(1);
    QTest::mouseClick(keys.findChild<QPushButton*>("BtnDkimGenerate"), Qt::LeftButton);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), "ed25519");
    EXPECT_TRUE(record->toPlainText().startsWith("s1._domainkey.example.com TXT \"v=DKIM1; k=ed25519; p=")) << record->toPlainText().toStdString();
    EXPECT_FALSE(QFile::permissions(table->item(0, 2)->text()) & (QFile::ReadGroup | QFile::ReadOther)) << "others may read the key";
    EXPECT_EQ(DkimSummary("example.com"), "s1 (ed25519)");

    // A file that holds no key is refused, and nothing changes.
    const QString notAKey = data.path() + "/notakey.pem";
    QFile f(notAKey);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello\n");
    f.close();
    keys.findChild<QLineEdit*>("EdtDkimSelector")->setText("s2");
    Prompts::queueFileName(notAKey);
    QTest::mouseClick(keys.findChild<QPushButton*>("BtnDkimSet"), Qt::LeftButton);
    ASSERT_FALSE(Prompts::reported().isEmpty());
    EXPECT_TRUE(Prompts::reported().last().contains("holds no private key")) << Prompts::reported().last().toStdString();
    EXPECT_EQ(table->rowCount(), 1);

    Prompts::queueAnswer(QMessageBox::Yes);
    QTest::mouseClick(keys.findChild<QPushButton*>("BtnDkimRemove"), Qt::LeftButton);
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_TRUE(ReadDkimEntries("example.com").isEmpty());
}
