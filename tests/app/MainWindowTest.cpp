// The main window as built: its properties and controls, Browse, and closing it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>
#include <string>
#include <vector>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "platform/Settings.h"
#include "support/TestSupport.h"
#include "support/Window.h"
#include "ui/Thread.h"

namespace {

// Checks the main window through two views of the same objects: the Form1 controls and the native
// Qt widgets that W returns for them. The fixture installs settings, opens the window before each
// test and closes it afterwards, so a test starts with a freshly built Form1. The tests compare
// geometry, creation order, tab order and texts with fixed tables, then drive Browse and closing
// through the form's own handlers. Settings must be in place before the window is built, because
// the password box is filled from them.
QWidget* W(const TControl* c) {
    return static_cast<QWidget*>(c->NativeWidget());
}

class MainWindowTest : public testsupport::WindowFixture {
  protected:
    void SetUp() override { CreateWindow(platform::Settings{}); }

    // The settings go in first, since the window reads them while it opens. A test that wants
    // other settings calls CloseWindow and then this again. A fatal failure here during SetUp
    // keeps the test body from running, so no test meets a window that failed to open.
    void CreateWindow(const platform::Settings& settings) {
        platform::SetCurrentSettings(settings);
        ASSERT_NO_FATAL_FAILURE(OpenWindow());
    }

    // The responder is cleared first because its lambda refers to locals of a test that has
    // already returned. Default settings are put back so that the next test does not inherit a
    // password.
    void TearDown() override {
        TOpenDialog::SetTestResponder(nullptr);
        CloseWindow();
        platform::SetCurrentSettings(platform::Settings{});
    }
};

TEST_F(MainWindowTest, WindowProperties) {
    auto* w = static_cast<QWidget*>(Form1->NativeWidget());
    EXPECT_EQ(Form1->Caption(), "Tarnwick ver1.0.6");
    EXPECT_EQ(Form1->ClientWidth(), 440);
    EXPECT_EQ(Form1->ClientHeight(), 188);
    EXPECT_EQ(w->pos(), QPoint(347, 190));
    // Fixed size: minimise only, no maximise, no help, no resizing.
    EXPECT_EQ(w->minimumSize(), QSize(440, 188));
    // A maximum equal to the minimum leaves no other size to drag to.
    EXPECT_EQ(w->maximumSize(), QSize(440, 188));
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(w->palette().color(QPalette::Window), w->palette().color(QPalette::Button));
    EXPECT_EQ(w->font().family(), "MS Sans Serif");
    // Qt reports -1 here for a font set in points, so this also proves the size was given in
    // pixels.
    EXPECT_EQ(w->font().pixelSize(), 11);
}

TEST_F(MainWindowTest, ControlsAsDesigned) {
    struct Row {
        const char* name;
        TControl* control;
        const char* kind;
        QRect bounds;
        std::string text;
        // -1 marks the controls that are no tab stop; the others run from 0 to 8.
        int tabOrder;
    };
    TForm1& f = *Form1;
    // Rows stand in creation order, not tab order, because they are matched by index with the
    // form's children. A new control needs its row at the place where it is created.
    const Row rows[] = {
        {"Label1", f.Label1, "QLabel", {14, 28, 16, 13}, "IP: ", -1},
        {"Label2", f.Label2, "QLabel", {14, 68, 22, 13}, "File: ", -1},
        {"Label4", f.Label4, "QLabel", {14, 144, 48, 13}, "Cam Info: ", -1},
        {"Label_CamInfo", f.Label_CamInfo, "QLabel", {80, 144, 265, 13}, "", -1},
        {"Label5", f.Label5, "QLabel", {16, 108, 46, 13}, "Account: ", -1},
        {"Label6", f.Label6, "QLabel", {224, 108, 52, 13}, "Password: ", -1},
        {"Button_GetCamInfo",
         f.Button_GetCamInfo,
         "QPushButton",
         {287, 22, 68, 25},
         "Camera Info",
         1},
        {"ComboBox_IP", f.ComboBox_IP, "QComboBox", {40, 24, 185, 21}, "192.168.0.30", 5},
        {"Button_GetIP", f.Button_GetIP, "QPushButton", {238, 22, 44, 25}, "Get IP", 0},
        {"Edit_File", f.Edit_File, "QLineEdit", {40, 64, 265, 21}, "", 6},
        {"Button_Browse", f.Button_Browse, "QPushButton", {309, 62, 60, 25}, "Browse...", 3},
        {"StatusBar1", f.StatusBar1, "QStatusBar", {0, 169, 440, 19}, "", -1},
        {"Button_Update", f.Button_Update, "QPushButton", {375, 62, 60, 25}, "Update", 4},
        {"Edit_Account", f.Edit_Account, "QLineEdit", {64, 104, 100, 21}, "admin", 7},
        {"Edit_Password", f.Edit_Password, "QLineEdit", {280, 104, 100, 21}, "", 8},
        {"Button_FactoryReset",
         f.Button_FactoryReset,
         "QPushButton",
         {360, 22, 75, 25},
         "Factory Reset",
         2},
    };
    QWidget* form = static_cast<QWidget*>(f.NativeWidget());
    std::vector<QWidget*> created;
    // Qt lists children in creation order as long as none is raised or lowered. Children that are
    // not widgets, or are windows of their own, are left out.
    for (QObject* child : form->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child);
            widget != nullptr && !widget->isWindow()) {
            created.push_back(widget);
        }
    }
    // Fatal on purpose: the loop below indexes created by row, and a shorter list would be read
    // past its end.
    ASSERT_EQ(created.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        QWidget* w = W(r.control);
        EXPECT_EQ(created[i], w) << "created out of order";
        EXPECT_STREQ(w->metaObject()->className(), r.kind);
        EXPECT_TRUE(r.control->Enabled());
        EXPECT_TRUE(r.control->Visible());
        EXPECT_EQ(r.control->TabOrder(), r.tabOrder);
        const QRect actual(r.control->Left(), r.control->Top(), r.control->Width(),
                           r.control->Height());
        auto* label = dynamic_cast<TLabel*>(r.control);
        if (label != nullptr && label->AutoSize()) {
            // Sized to its caption in the font at hand; the designed size is for the designed font.
            EXPECT_EQ(actual.topLeft(), r.bounds.topLeft());
            EXPECT_EQ(actual.size(), static_cast<QLabel*>(w)->sizeHint());
            EXPECT_EQ(actual.height(), 13);
            // Label1, designed 16 wide, passes from 12 to 20.
            EXPECT_LE(std::abs(actual.width() - r.bounds.width()), 4)
                << "caption far off its design";
        } else {
            EXPECT_EQ(actual, r.bounds);
        }
        // A cast to the wrong kind gives null, so the text comes from the property that fits the
        // control.
        std::string text;
        if (label != nullptr) text = label->Caption();
        if (auto* b = dynamic_cast<TButton*>(r.control)) text = b->Caption();
        if (auto* e = dynamic_cast<TEdit*>(r.control)) text = e->Text();
        if (auto* c = dynamic_cast<TComboBox*>(r.control)) text = c->Text();
        if (auto* s = dynamic_cast<TStatusBar*>(r.control)) text = s->SimpleText();
        EXPECT_EQ(text, r.text);
    }
    // With automatic sizing off, the loop held this label to its full 265 by 21-free design, 265
    // by 13, although its caption is empty.
    EXPECT_FALSE(f.Label_CamInfo->AutoSize());

    // Keyboard focus follows the tab order.
    std::vector<QWidget*> expected = {
        W(f.Button_GetIP),  W(f.Button_GetCamInfo), W(f.Button_FactoryReset),
        W(f.Button_Browse), W(f.Button_Update),     W(f.ComboBox_IP),
        W(f.Edit_File),     W(f.Edit_Account),      W(f.Edit_Password)};
    QWidget* at = expected.front();
    for (std::size_t i = 1; i < expected.size(); ++i) {
        QWidget* next = at->nextInFocusChain();
        // Skips what Tab would not stop at as a control of its own: parts inside the current one,
        // such as the line edit of the editable address box, and widgets that take no focus, such
        // as labels.
        while (next != nullptr &&
               (next->parentWidget() == at || next->focusPolicy() == Qt::NoFocus)) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(next, expected[i]) << "after tab stop " << i - 1 << ": "
                                     << (next ? next->metaObject()->className() : "none");
        // Goes on from the expected control, not the one found, so one misplaced control does not
        // make every later step fail.
        at = expected[i];
    }
}

TEST_F(MainWindowTest, AddressBoxAccountAndDialogSettings) {
    auto* combo = static_cast<QComboBox*>(W(Form1->ComboBox_IP));
    EXPECT_TRUE(combo->isEditable());
    // The address shown at the start is edit text only; the list behind it is empty.
    EXPECT_EQ(Form1->ComboBox_IP->Items->Count(), 0);
    EXPECT_EQ(Form1->ComboBox_IP->DropDownCount(), 20);
    EXPECT_EQ(combo->maxVisibleItems(), 20);
    EXPECT_EQ(Form1->ComboBox_IP->ItemHeight(), 13);
    EXPECT_EQ(Form1->Edit_Account->Text(), "admin");
    EXPECT_EQ(Form1->Edit_Account->PasswordChar(), '\0');

    const TOpenDialog& d = *Form1->OpenDialog1;
    EXPECT_EQ(d.Title, "Please Input FW File for Updating");
    EXPECT_EQ(d.Filter, "FW File (pck)|*.pck|All File|*.*");
    EXPECT_EQ(d.FilterIndex, 1);
    EXPECT_EQ(d.DefaultExt, "pck");
    // An exact comparison: an additional flag fails as well as a missing one.
    EXPECT_EQ(d.Options, ofHideReadOnly | ofPathMustExist | ofFileMustExist | ofEnableSizing);
}

TEST_F(MainWindowTest, PasswordBoxStartsWithTheDefaultPasswordMasked) {
    EXPECT_EQ(Form1->Edit_Password->Text(), "");
    // SetUp's window was built with default settings, hence the empty box above; it has to be
    // rebuilt to pick up a password.
    CloseWindow();
    CreateWindow(platform::Settings{"s3cret", "maker", "makerpw"});
    auto* edit = static_cast<QLineEdit*>(W(Form1->Edit_Password));
    EXPECT_TRUE(Form1->Edit_Password->Text() == "s3cret");  // no value in failure messages
    EXPECT_NE(Form1->Edit_Password->PasswordChar(), '\0');
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // Still "admin", not "maker": the account box does not follow the settings.
    EXPECT_EQ(Form1->Edit_Account->Text(), "admin");
}

TEST_F(MainWindowTest, BrowseFillsTheFileBoxOnlyWhenConfirmed) {
    // Text that is already there lets the cancelled case tell "left alone" from "cleared".
    Form1->Edit_File->SetText("/typed/by/hand.pck");
    int shown = 0;
    TOpenDialog::SetTestResponder([&](TOpenDialog& dialog) {
        ++shown;
        EXPECT_EQ(&dialog, Form1->OpenDialog1);
        // A name is set even though the dialog is cancelled, so the unchanged box proves that the
        // return value decides.
        dialog.FileName = "/cancelled.pck";
        return false;
    });
    Form1->Button_Browse->Click();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(Form1->Edit_File->Text(), "/typed/by/hand.pck");

    TOpenDialog::SetTestResponder([&](TOpenDialog& dialog) {
        ++shown;
        // The space checks that the path arrives whole.
        dialog.FileName = "/home/tech/fw/camera 1.pck";
        return true;
    });
    Form1->Button_Browse->Click();
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(Form1->Edit_File->Text(), "/home/tech/fw/camera 1.pck");
}

TEST_F(MainWindowTest, ClosingShutsBothWorkersDownAndHidesTheWindow) {
    // Shutdown sets no quit flag on a worker whose loop has not begun, so closing earlier would
    // fail the QuitRequested checks below.
    ASSERT_TRUE(testsupport::ProcessEventsUntil(testsupport::WorkersBegun, 5000));
    TCloseAction seen = caNone;
    auto formClose = Form1->OnClose;
    // Wraps the form's own handler and records the action after it has run. Since seen starts as
    // caNone, a handler that is never called fails the caHide check too.
    Form1->OnClose = [&](TObject* sender, TCloseAction& action) {
        formClose(sender, action);
        seen = action;
    };
    // The window has to be visible first, or the isVisible check after closing would prove
    // nothing.
    Form1->Show();
    Form1->Close();
    Form1->OnClose = formClose;  // the close at the end must not reach this test's locals
    EXPECT_EQ(seen, caHide) << "FormClose changed the action";
    EXPECT_FALSE(static_cast<QWidget*>(Form1->NativeWidget())->isVisible());
    EXPECT_TRUE(Form1->Finder->QuitRequested);
    EXPECT_TRUE(Form1->Updater->QuitRequested);
    // The flags above show only that the workers were asked to stop; this waits up to 3 s for the
    // threads to end.
    EXPECT_TRUE(TThread::WaitForAllFinished(3000));
}

}  // namespace
