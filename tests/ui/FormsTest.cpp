// The form, its controls, the file dialog and the application object, on an offscreen display.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

#include "dist/AppIcon.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "ui/Forms.h"

namespace {

// The cast is unchecked. Tests cast the result on to the Qt class they expect, such as QPushButton
// for a TButton, so a control that gets another widget class needs those casts changed too.
QWidget* W(const TControl* c) {
    return static_cast<QWidget*>(c->NativeWidget());
}
QWidget* W(const TForm* f) {
    return static_cast<QWidget*>(f->NativeWidget());
}

// Gives a test its own TApplication and collects the messages of handler exceptions in shown_.
// SetUp builds the application before it uses the global Application pointer. The responder
// captures this, so TearDown removes it while the fixture still exists, and destroys the
// application last. Forms local to a test body are gone by then.
class FormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<TApplication>(argc_, argv_);
        Application->Initialize();
        TApplication::SetTestExceptionResponder(
            [this](const std::string& message) { shown_.push_back(message); });
    }
    void TearDown() override {
        TApplication::SetTestExceptionResponder(nullptr);
        TOpenDialog::SetTestResponder(nullptr);
        app_.reset();
    }
    // Declared before app_ and so destroyed after it: the argument count and array stay valid for
    // as long as the application object may refer to them.
    int argc_ = 1;
    char arg0_[8] = "test";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<TApplication> app_;
    std::vector<std::string> shown_;
};

TEST_F(FormsTest, FixedSingleBorderFormHasNoMaximiseAndCannotBeResized) {
    TForm form(nullptr);
    form.SetCaption("Caption");
    form.SetBorderStyle(bsSingle);
    form.SetBorderIcons(biSystemMenu | biMinimize);
    form.SetClientSize(300, 120);
    form.SetPosition(40, 50);
    form.Show();
    QWidget* w = W(&form);
    EXPECT_EQ(form.Caption(), "Caption");
    EXPECT_EQ(form.ClientWidth(), 300);
    EXPECT_EQ(form.ClientHeight(), 120);
    EXPECT_EQ(w->minimumSize(), QSize(300, 120));
    EXPECT_EQ(w->maximumSize(), QSize(300, 120));
    EXPECT_EQ(w->pos(), QPoint(40, 50));
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_TRUE(w->isVisible());

    // Even biMaximize gives no maximise button on a fixed-size border.
    form.SetBorderIcons(biSystemMenu | biMinimize | biMaximize);
    // Changing the window flags of a visible QWidget hides it, so the form has to show itself
    // again at the same place; the next two checks cover that.
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(w->pos(), QPoint(40, 50));
    EXPECT_TRUE(w->isVisible());
}

TEST_F(FormsTest, CloseRunsOnCloseWithHideAndNoneKeepsTheFormOpen) {
    TForm form(nullptr);
    std::vector<TCloseAction> seen;
    TCloseAction answer = caNone;
    form.OnClose = [&](TObject* sender, TCloseAction& action) {
        EXPECT_EQ(sender, &form);
        // Recorded before the answer overwrites it, so seen holds the action the form proposes:
        // caHide both times, whatever the handler answered.
        seen.push_back(action);
        action = answer;
    };
    form.Show();
    form.Close();
    EXPECT_TRUE(W(&form)->isVisible());
    answer = caHide;
    form.Close();
    EXPECT_FALSE(W(&form)->isVisible());
    EXPECT_EQ(seen, (std::vector<TCloseAction>{caHide, caHide}));
}

TEST_F(FormsTest, ButtonClickRunsOnClickOnlyWhileEnabled) {
    TForm form(nullptr);
    auto* button = new TButton(&form);
    int clicks = 0;
    button->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, button);
        ++clicks;
    };
    button->Click();
    static_cast<QPushButton*>(W(button))->click();  // as a press of the widget does
    button->SetEnabled(false);
    EXPECT_FALSE(button->Enabled());
    button->Click();
    static_cast<QPushButton*>(W(button))->click();
    EXPECT_EQ(clicks, 2);
    // Disabling the form does not change the button's own state.
    button->SetEnabled(true);
    // In Qt a child of a disabled parent reports isEnabled() as false, so Enabled() cannot simply
    // return that; it has to tell the button's own setting.
    W(&form)->setEnabled(false);
    EXPECT_TRUE(button->Enabled());
}

TEST_F(FormsTest, AnExceptionFromAHandlerIsShownOnceAndTheLoopGoesOn) {
    TForm form(nullptr);
    auto* button = new TButton(&form);
    button->OnClick = [](TObject*) { throw Exception("Handler failed"); };
    static_cast<QPushButton*>(W(button))->click();
    // An int carries no message, so an empty string is what gets reported.
    button->OnClick = [](TObject*) { throw 42; };
    static_cast<QPushButton*>(W(button))->click();
    EXPECT_EQ(shown_, (std::vector<std::string>{"Handler failed", ""}));

    // A failing OnClose keeps the form open.
    form.OnClose = [](TObject*, TCloseAction&) { throw Exception("Close failed"); };
    form.Show();
    form.Close();
    EXPECT_TRUE(W(&form)->isVisible());
    EXPECT_EQ(shown_.back(), "Close failed");
}

TEST_F(FormsTest, ComboListOperationsLeaveTheEditTextAlone) {
    TForm form(nullptr);
    auto* combo = new TComboBox(&form);
    auto* q = static_cast<QComboBox*>(W(combo));
    EXPECT_TRUE(q->isEditable());
    // Qt gives an editable combo box a completer by default, which would finish typed text from
    // the list.
    EXPECT_EQ(q->completer(), nullptr);
    EXPECT_EQ(q->insertPolicy(), QComboBox::NoInsert);

    combo->SetText("192.168.0.30");
    // QComboBox makes the first item added to an empty list current, which copies it into the edit
    // field. The text has to be kept across Add, and across Clear further down.
    combo->Items->Add("10.0.0.7:8080");
    EXPECT_EQ(combo->Text(), "192.168.0.30") << "the first item replaced the edit text";
    combo->Items->Add("10.0.0.7:8080");  // duplicates are kept
    combo->Items->Add("10.0.0.8");
    EXPECT_EQ(combo->Items->Count(), 3);
    EXPECT_EQ(combo->Items->Strings(0), "10.0.0.7:8080");
    EXPECT_EQ(combo->Items->Strings(2), "10.0.0.8");
    EXPECT_THROW(combo->Items->Strings(3), Exception);

    combo->Items->Clear();
    EXPECT_EQ(combo->Items->Count(), 0);
    EXPECT_EQ(combo->Text(), "192.168.0.30") << "Clear emptied the edit text";

    combo->SetDropDownCount(20);
    combo->SetItemHeight(13);
    EXPECT_EQ(combo->DropDownCount(), 20);
    EXPECT_EQ(q->maxVisibleItems(), 20);
    EXPECT_EQ(combo->ItemHeight(), 13);
    // sizeHintForRow returns -1 for a row that does not exist, so the emptied list needs an item
    // before its height can be measured.
    combo->Items->Add("a");
    EXPECT_EQ(q->view()->sizeHintForRow(0), 13);
}

TEST_F(FormsTest, EditLabelAndStatusBar) {
    TForm form(nullptr);
    form.SetFont("MS Sans Serif", -11);
    auto* edit = new TEdit(&form);
    edit->SetText("secret");
    auto* line = static_cast<QLineEdit*>(W(edit));
    EXPECT_EQ(line->echoMode(), QLineEdit::Normal);
    edit->SetPasswordChar('*');
    EXPECT_EQ(edit->PasswordChar(), '*');
    EXPECT_EQ(line->echoMode(), QLineEdit::Password);
    EXPECT_EQ(line->displayText().toStdString().find("secret"), std::string::npos);
    EXPECT_EQ(edit->Text(), "secret");

    auto* fixed = new TLabel(&form);
    fixed->SetAutoSize(false);
    fixed->SetBounds(80, 144, 265, 13);
    fixed->SetCaption("a caption much longer than that");
    EXPECT_EQ(QRect(fixed->Left(), fixed->Top(), fixed->Width(), fixed->Height()),
              QRect(80, 144, 265, 13));

    auto* sized = new TLabel(&form);
    // The width of 16 is just a start: with auto-size left on, setting the caption changes the
    // size to the text's size hint, while left 14 and top 28 stay.
    sized->SetBounds(14, 28, 16, 13);
    sized->SetCaption("Password: ");
    auto* label = static_cast<QLabel*>(W(sized));
    EXPECT_EQ(sized->Left(), 14);
    EXPECT_EQ(sized->Top(), 28);
    EXPECT_EQ(label->size(), label->sizeHint()) << "an auto-sized label clips its text";

    auto* status = new TStatusBar(&form);
    EXPECT_EQ(status->SimpleText(), "");
    status->SetSimpleText("Found 2 Camera");
    EXPECT_EQ(status->SimpleText(), "Found 2 Camera");
    status->SetSimpleText("");
    EXPECT_EQ(status->SimpleText(), "");
    EXPECT_EQ(W(status)->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(W(sized)->focusPolicy(), Qt::NoFocus);
}

TEST_F(FormsTest, TabOrderNumbersMakeTheFocusChain) {
    TForm form(nullptr);
    // Created in one order, numbered in another.
    auto* c = new TButton(&form);
    auto* label = new TLabel(&form);
    auto* a = new TEdit(&form);
    auto* b = new TComboBox(&form);
    c->SetTabOrder(2);
    a->SetTabOrder(0);
    b->SetTabOrder(1);
    label->SetTabOrder(-1);
    // Call this after the last SetTabOrder, as it turns the numbers into Qt's focus chain. The
    // expected order is a (0), b (1), c (2), and the label's -1 must not put it between them.
    form.ApplyTabOrder();
    EXPECT_EQ(W(a)->nextInFocusChain(), W(b));
    // An editable combo box has child widgets, such as its line edit, that can follow it in the
    // chain. The loop steps over b's own children to reach the next control.
    QWidget* afterB = W(b)->nextInFocusChain();
    while (afterB != nullptr && afterB->parentWidget() == W(b)) afterB = afterB->nextInFocusChain();
    EXPECT_EQ(afterB, W(c));
}

TEST_F(FormsTest, DestroyingTheFormDestroysItsControls) {
    auto* form = new TForm(nullptr);
    auto* button = new TButton(form);
    auto* combo = new TComboBox(form);
    new TOpenDialog(form);
    QPointer<QWidget> buttonWidget = W(button);
    QPointer<QWidget> comboWidget = W(combo);
    // If the form kept its pointer to this label, deleting the form would delete the label a
    // second time.
    delete new TLabel(form);  // a control deleted on its own leaves the form
    delete form;
    EXPECT_TRUE(buttonWidget.isNull());
    EXPECT_TRUE(comboWidget.isNull());
}

TEST_F(FormsTest, RunEndsWhenTheMainFormHasClosed) {
    TForm* main = nullptr;
    TForm* other = nullptr;
    Application->CreateForm(main);
    Application->CreateForm(other);
    EXPECT_EQ(Application->MainForm(), main);
    int closes = 0;
    main->OnClose = [&](TObject*, TCloseAction&) { ++closes; };
    // A zero timer fires once Run has entered the event loop, so the forms are closed from inside
    // it.
    QTimer::singleShot(0, [&] {
        other->Show();
        other->Close();  // not the main form: the loop goes on
        // The delay gives the loop a chance to end too early, after the other form's close. Then
        // main would not have been closed, and closes would be 0 instead of 1.
        QTimer::singleShot(20, [&] { main->Close(); });
    });
    Application->Run();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(W(main)->isVisible());
    // Closing hid the main form but left its widget alive; this pointer turns null when
    // DestroyForms deletes it.
    QPointer<QWidget> mainWidget = W(main);
    Application->DestroyForms();
    EXPECT_TRUE(mainWidget.isNull());
}

TEST_F(FormsTest, SetIconGivesEveryWindowTheIconAndRefusesWhatIsNoImage) {
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(red.save(&buffer, "PNG"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.constData());

    EXPECT_TRUE(app_->SetIcon(bytes, static_cast<std::size_t>(png.size())));
    TForm form(nullptr);
    const QIcon shown = W(&form)->windowIcon();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());

    // Bytes that are no image, or only part of one, leave the icon as it was.
    const unsigned char text[] = "not an image";
    EXPECT_FALSE(app_->SetIcon(text, sizeof text));
    // The first 40 bytes still begin as a PNG does, so refusing them takes a real decode, not just
    // a look at the signature.
    EXPECT_FALSE(app_->SetIcon(bytes, 40));
    EXPECT_FALSE(app_->SetIcon(nullptr, 0));
    EXPECT_EQ(W(&form)->windowIcon().pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());

    // The program's own icon, rendered and compiled in at build time, is a whole square image.
    QImage own;
    ASSERT_TRUE(own.loadFromData(kAppIconPng, static_cast<int>(kAppIconPngSize), "PNG"));
    EXPECT_EQ(own.size(), QSize(256, 256));
    EXPECT_TRUE(app_->SetIcon(kAppIconPng, kAppIconPngSize));
    QApplication::setWindowIcon(QIcon());
}

// The real dialog, driven once it is up.
void WhenDialogOpens(const std::function<void(QFileDialog*)>& action) {
    // Call this before Execute, which blocks: the timer then fires inside the dialog's own event
    // loop. The action is captured by value because this function has returned by then and its
    // reference parameter may be gone.
    QTimer::singleShot(0, [action] {
        // The timer can fire before the dialog is the active modal widget, so events are processed
        // until it is. After 5 seconds the action gets a null pointer instead, which the first
        // caller asserts against.
        testsupport::ProcessEventsUntil(
            [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; },
            5000);
        action(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
    });
}

TEST_F(FormsTest, OpenDialogShowsItsSettingsAndReturnsTheFullPath) {
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.Valid());
    const QString folder = QString::fromStdString(dir.Path().string());
    const QString file = QString::fromStdString(dir.Write("fw.pck", ""));

    TForm form(nullptr);
    auto* dialog = new TOpenDialog(&form);
    dialog->Title = "Pick a file";
    dialog->Filter = "FW File (pck)|*.pck|All File|*.*";
    dialog->FilterIndex = 1;
    dialog->DefaultExt = "pck";
    dialog->Options = ofHideReadOnly | ofPathMustExist | ofFileMustExist | ofEnableSizing;

    QStringList filters;
    QString selectedFilter;
    QString suffix;
    QFileDialog::FileMode mode{};
    // Starts as the opposite of what is expected, as does native, so the checks fail if the
    // callback did not run.
    bool sizeGrip = false;
    bool native = true;
    WhenDialogOpens([&](QFileDialog* d) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), "Pick a file");
        filters = d->nameFilters();
        selectedFilter = d->selectedNameFilter();
        suffix = d->defaultSuffix();
        mode = d->fileMode();
        sizeGrip = d->isSizeGripEnabled();
        native = !d->testOption(QFileDialog::DontUseNativeDialog);
        d->setDirectory(folder);
        // The default suffix completes this to fw.pck, the file that exists in the folder.
        d->selectFile("fw");                 // typed without its extension
        // accept() is protected in QFileDialog but public in QDialog. It is virtual, so a call
        // through the base still runs QFileDialog's version.
        static_cast<QDialog*>(d)->accept();  // as the Open button does
    });
    ASSERT_TRUE(dialog->Execute());
    // The filter string holds pairs of label and pattern split by a bar. The pattern *.* becomes a
    // plain *, because Qt would match it just to names with a dot and so miss noext below.
    EXPECT_EQ(filters, (QStringList{"FW File (pck) (*.pck)", "All File (*)"}));
    EXPECT_EQ(selectedFilter.toStdString(), "FW File (pck)");  // shown without its pattern
    EXPECT_EQ(suffix, "pck");
    EXPECT_EQ(mode, QFileDialog::ExistingFile);
    EXPECT_TRUE(sizeGrip);
    EXPECT_FALSE(native);
    EXPECT_EQ(dialog->FileName, QFile::encodeName(file).toStdString());

    // A package named without an extension is taken as it is, not refused as "noext.pck".
    const QString bare = QString::fromStdString(dir.Write("noext", ""));
    WhenDialogOpens([&](QFileDialog* d) {
        d->setDirectory(folder);
        // Selects All File, under which no suffix may be added; with the first filter noext would
        // become noext.pck, which does not exist.
        d->selectNameFilter(d->nameFilters().last());
        d->selectFile("noext");
        // A refused choice shows a modal warning inside accept(); close it, then the dialog.
        QTimer::singleShot(200, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box->reject();
            }
        });
        static_cast<QDialog*>(d)->accept();
        // After a refused accept() the dialog is still up and Execute would go on blocking.
        // Rejecting it makes Execute return false, so the test fails instead of hanging.
        if (d->isVisible()) d->reject();
    });
    ASSERT_TRUE(dialog->Execute());
    EXPECT_EQ(dialog->FileName, QFile::encodeName(bare).toStdString());

    dialog->FileName = "unchanged";
    WhenDialogOpens([](QFileDialog* d) { d->reject(); });
    EXPECT_FALSE(dialog->Execute());
    EXPECT_EQ(dialog->FileName, "unchanged");
}

}  // namespace
