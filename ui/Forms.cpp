/*
 * Wraps Qt widgets behind form, control and dialog classes that show no Qt type to their callers.
 * A control builds its widget, hangs it under the form's widget and enters itself in the form's
 * component list; that list drives destruction, label refitting and tab order. Text crosses the
 * border as UTF-8, file names in the file system's own encoding. User actions come back as Qt
 * signals or events and end in the OnClick and OnClose handlers, whose exceptions are caught
 * before they can reach Qt's event loop. Create the controls and set their tab orders first, then
 * call ApplyTabOrder.
 */
#include "ui/Forms.h"

#include <qdrawutil.h>

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/FormsInternal.h"

namespace {

// The length is passed along, so a NUL byte inside the text does not cut it short.
QString FromText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToText(const QString& text) {
    return text.toUtf8().toStdString();
}

// The layout of the forms is designed for the classic 8-point dialog font, whose letters average
// 0.52 of its pixel height. A fallback font that is wider is narrowed to that average so that the
// designed captions fit their controls.
constexpr double DesignedAverageWidthPerPixel = 0.52;

// The cast is unchecked: W has to be the class, or a base of it, that the control's constructor
// handed to MakeImpl.
template <class W>
W* WidgetOf(const std::unique_ptr<TControlImpl>& impl) {
    return static_cast<W*>(impl->widget);
}

// The widget arrives without a parent; TControl's constructor gives it one, and TControl's
// destructor deletes it.
std::unique_ptr<TControlImpl> MakeImpl(QWidget* widget) {
    auto impl = std::make_unique<TControlImpl>();
    impl->widget = widget;
    return impl;
}

// Gives the drop-down list its fixed item height.
class FixedHeightDelegate : public QStyledItemDelegate {
  public:
    FixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    // Stores the number and tells no view; a list that is already laid out needs a new layout,
    // which TComboBox::SetItemHeight asks for.
    void SetHeight(int height) { height_ = height; }
    int Height() const { return height_; }
    // The width still comes from the base class, so long items are measured as usual; just the
    // height is replaced.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(height_);
        return size;
    }

  private:
    int height_;
};

// The status line, drawn as one sunken panel whether or not it holds text.
class StatusLine : public QStatusBar {
  protected:
    // The base class paints first so that the panel's edge lies on top. In a bar of 300 by 20
    // pixels the panel starts at (1, 2) and measures 298 by 18.
    void paintEvent(QPaintEvent* event) override {
        QStatusBar::paintEvent(event);
        QPainter painter(this);
        qDrawShadePanel(&painter, rect().adjusted(1, 2, -1, 0), palette(), true, 1);
    }
};

// TComboBox casts its impl_ down to this type without a check, which holds because its constructor
// gets impl_ from MakeComboImpl.
struct ComboImpl : TControlImpl {
    FixedHeightDelegate* delegate = nullptr;  // owned by the combo box
    int dropDownCount = 8;
};

// "Name|pattern|Name|pattern" into name filters that the file dialog understands. A pattern
// list separated by ';' becomes a space-separated one, and "*.*" means every file.
QStringList NameFilters(const std::string& filter) {
    QStringList parts = FromText(filter).split(QLatin1Char('|'));
    QStringList filters;
    // Parts are taken in pairs, so a last name without a pattern is dropped, and an empty filter,
    // which splits into one empty part, yields no filters. "Text|*.txt; *.log|All|*.*" becomes
    // "Text (*.txt *.log)" and "All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            if (p == QLatin1String("*.*")) p = QStringLiteral("*");
        }
        filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return filters;
}

// The size hint depends on both caption and font, so this has to run again after either changes,
// and after SetBounds has forced another size on the label.
void FitLabel(QLabel* label) {
    label->resize(label->sizeHint());
}

// Held in a function so that it is constructed at first use, whatever the order in which other
// statics are set up. An empty responder means the real dialog.
TOpenDialog::Responder& TestResponder() {
    static TOpenDialog::Responder responder;
    return responder;
}

}  // namespace

Exception::Exception(std::string message) : message_(std::move(message)) {}

// ---- TControl -----------------------------------------------------------------------------

TControl::TControl(TForm* owner, std::unique_ptr<TControlImpl> impl) : impl_(std::move(impl)) {
    // With a null owner the control stays out of every component list, and whoever created it has
    // to delete it.
    impl_->form = owner;
    if (owner != nullptr) {
        impl_->widget->setParent(owner->impl_->widget);
        // The list keeps creation order, which settles ties in ApplyTabOrder and is walked
        // backwards when the form is destroyed. From here on the form deletes the control unless
        // it is deleted earlier.
        owner->impl_->components.push_back(this);
    }
}

// A control deleted on its own must leave the list, or the form would delete it a second time.
// While the form itself is being destroyed the list is already empty and the search finds nothing.
TControl::~TControl() {
    if (impl_->form != nullptr) {
        auto& list = impl_->form->impl_->components;
        list.erase(std::remove(list.begin(), list.end(), static_cast<TObject*>(this)), list.end());
    }
    // Deleting a child widget also detaches it from its parent, so the form's widget does not
    // delete it again.
    delete impl_->widget;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    impl_->widget->setGeometry(left, top, width, height);
    // An auto-sized label keeps its place and takes the size of its text.
    if (auto* label = dynamic_cast<TLabel*>(this); label != nullptr && label->AutoSize()) {
        FitLabel(static_cast<QLabel*>(impl_->widget));
    }
}
int TControl::Left() const {
    return impl_->widget->x();
}
int TControl::Top() const {
    return impl_->widget->y();
}
int TControl::Width() const {
    return impl_->widget->width();
}
int TControl::Height() const {
    return impl_->widget->height();
}
// Reads the control's own setting: a control whose form is disabled still reports true unless it
// was disabled itself.
bool TControl::Enabled() const {
    return !impl_->widget->testAttribute(Qt::WA_ForceDisabled);
}
void TControl::SetEnabled(bool enabled) {
    impl_->widget->setEnabled(enabled);
}
// A control on a form not yet shown counts as visible, since it will appear along with the form;
// isVisible would answer false there.
bool TControl::Visible() const {
    return !impl_->widget->isHidden();
}
int TControl::TabOrder() const {
    return tabOrder_;
}
// Just records the number; the keyboard order changes at the next ApplyTabOrder.
void TControl::SetTabOrder(int order) {
    tabOrder_ = order;
}
void* TControl::NativeWidget() const {
    return impl_->widget;
}

// ---- TButton ------------------------------------------------------------------------------

TButton::TButton(TForm* owner) : TControl(owner, MakeImpl(new QPushButton)) {
    auto* button = WidgetOf<QPushButton>(impl_);
    button->setAutoDefault(false);
    // Replaces the default of -1, so the button takes part in the tab order. Controls that keep 0
    // follow one another in creation order.
    tabOrder_ = 0;
    // The button is also the context object of the connection, so the lambda and the pointer it
    // captures go away with the widget.
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        try {
            if (OnClick) OnClick(this);
        } catch (...) {
            // HandleException rethrows the current exception to find its type, so it has to be
            // called from inside a catch block.
            platform::detail::HandleException();
        }
    });
}

std::string TButton::Caption() const {
    return ToText(WidgetOf<QPushButton>(impl_)->text());
}
void TButton::SetCaption(const std::string& caption) {
    WidgetOf<QPushButton>(impl_)->setText(FromText(caption));
}

// Calls the handler directly, not through the signal: an exception from OnClick reaches the caller
// here instead of being shown.
void TButton::Click() {
    if (Enabled() && OnClick) OnClick(this);
}

// ---- TLabel -------------------------------------------------------------------------------

TLabel::TLabel(TForm* owner) : TControl(owner, MakeImpl(new QLabel)) {
    auto* label = WidgetOf<QLabel>(impl_);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Without this, Qt would guess the format, and a caption that looks like markup would be
    // rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
}

std::string TLabel::Caption() const {
    return ToText(WidgetOf<QLabel>(impl_)->text());
}

void TLabel::SetCaption(const std::string& caption) {
    auto* label = WidgetOf<QLabel>(impl_);
    label->setText(FromText(caption));
    if (autoSize_) FitLabel(label);
}

bool TLabel::AutoSize() const {
    return autoSize_;
}

// Turning it off leaves the label at its present size until SetBounds gives it another.
void TLabel::SetAutoSize(bool autoSize) {
    autoSize_ = autoSize;
    if (autoSize_) FitLabel(WidgetOf<QLabel>(impl_));
}

// ---- TEdit --------------------------------------------------------------------------------

TEdit::TEdit(TForm* owner) : TControl(owner, MakeImpl(new QLineEdit)) {
    tabOrder_ = 0;
}

std::string TEdit::Text() const {
    return ToText(WidgetOf<QLineEdit>(impl_)->text());
}
void TEdit::SetText(const std::string& text) {
    WidgetOf<QLineEdit>(impl_)->setText(FromText(text));
}
char TEdit::PasswordChar() const {
    return passwordChar_;
}

// The character acts as a switch: '*' is stored and returned by PasswordChar, but the widget is
// just put in password mode and draws the mask symbol of its style.
void TEdit::SetPasswordChar(char c) {
    passwordChar_ = c;
    WidgetOf<QLineEdit>(impl_)->setEchoMode(c == '\0' ? QLineEdit::Normal : QLineEdit::Password);
}

// ---- TStrings and TComboBox ---------------------------------------------------------------

namespace {
QComboBox* ComboOf(TControlImpl* impl) {
    return static_cast<QComboBox*>(impl->widget);
}
}  // namespace

// Borrows the combo box's impl, so the list object must not be used after its combo box is gone.
TStrings::TStrings(TControlImpl* owner) : owner_(owner) {}

// QComboBox changes the edit text when its list empties or gets its first item; the list
// operations here leave it as it was.
void TStrings::Clear() {
    QComboBox* combo = ComboOf(owner_);
    // Has to be read before the list is emptied, which would take the text with it.
    const QString text = combo->currentText();
    combo->clear();
    combo->setEditText(text);
}

void TStrings::Add(const std::string& s) {
    QComboBox* combo = ComboOf(owner_);
    // With "abc" typed and an empty list, adding "x" would make "x" the current text; "abc" is put
    // back below.
    const QString text = combo->currentText();
    combo->addItem(FromText(s));
    combo->setEditText(text);
}

int TStrings::Count() const {
    return ComboOf(owner_)->count();
}

std::string TStrings::Strings(int index) const {
    QComboBox* combo = ComboOf(owner_);
    // With three items, 0 to 2 are valid and 3 throws "List index out of bounds (3)". The longest
    // message, for the smallest int, has 38 characters and fits the buffer.
    if (index < 0 || index >= combo->count()) {
        char message[64];
        std::snprintf(message, sizeof message, "List index out of bounds (%d)", index);
        throw Exception(message);
    }
    return ToText(combo->itemText(index));
}

namespace {
std::unique_ptr<TControlImpl> MakeComboImpl() {
    auto impl = std::make_unique<ComboImpl>();
    auto* combo = new QComboBox;
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);  // Enter does not add the text to the list
    combo->setCompleter(nullptr);                 // typing does not complete from the list
    combo->setDuplicatesEnabled(true);
    // The combo box is given as parent because setItemDelegate does not take ownership.
    impl->delegate = new FixedHeightDelegate(13, combo);
    combo->setItemDelegate(impl->delegate);
    combo->setMaxVisibleItems(impl->dropDownCount);
    impl->widget = combo;
    return impl;
}
}  // namespace

// The base class is constructed first, so impl_ is already filled when Items takes its pointer.
TComboBox::TComboBox(TForm* owner)
    : TControl(owner, MakeComboImpl()), Items(new TStrings(impl_.get())) {
    tabOrder_ = 0;
}

// Runs before the base destructor, so the list object goes while the impl and widget it points to
// still exist.
TComboBox::~TComboBox() {
    delete Items;
}

std::string TComboBox::Text() const {
    return ToText(ComboOf(impl_.get())->currentText());
}
void TComboBox::SetText(const std::string& text) {
    ComboOf(impl_.get())->setEditText(FromText(text));
}

int TComboBox::DropDownCount() const {
    return static_cast<ComboImpl*>(impl_.get())->dropDownCount;
}

// The number is kept as given while the widget gets at least 1: after SetDropDownCount(0),
// DropDownCount returns 0 and the list may show one row.
void TComboBox::SetDropDownCount(int count) {
    auto* impl = static_cast<ComboImpl*>(impl_.get());
    impl->dropDownCount = count;
    ComboOf(impl)->setMaxVisibleItems(std::max(count, 1));
}

int TComboBox::ItemHeight() const {
    return static_cast<ComboImpl*>(impl_.get())->delegate->Height();
}

void TComboBox::SetItemHeight(int height) {
    auto* impl = static_cast<ComboImpl*>(impl_.get());
    impl->delegate->SetHeight(height);
    // The view keeps the row positions it has worked out; without a new layout the old height
    // would stay in use.
    ComboOf(impl)->view()->doItemsLayout();
}

// ---- TStatusBar ---------------------------------------------------------------------------

TStatusBar::TStatusBar(TForm* owner) : TControl(owner, MakeImpl(new StatusLine)) {
    auto* bar = WidgetOf<QStatusBar>(impl_);
    bar->setSizeGripEnabled(false);
    bar->setFocusPolicy(Qt::NoFocus);
}

std::string TStatusBar::SimpleText() const {
    return ToText(WidgetOf<QStatusBar>(impl_)->currentMessage());
}

void TStatusBar::SetSimpleText(const std::string& text) {
    auto* bar = WidgetOf<QStatusBar>(impl_);
    if (text.empty()) {
        bar->clearMessage();
    } else {
        // Shown without a timeout, so the text stays until it is replaced or cleared.
        bar->showMessage(FromText(text));
    }
}

// ---- TOpenDialog --------------------------------------------------------------------------

namespace {

// The default extension completes only a typed name that does not exist: Qt's own dialog would
// append it to every name without a dot and then refuse an existing package named that way.
class PackageDialog : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;
    // Filled by accept when the dialog really closes. Execute reads this and not selectedFiles,
    // which would apply the restored suffix to the name again.
    QStringList chosen;

    void accept() override {
        const QString suffix = defaultSuffix();
        // The suffix is lifted so that selectedFiles returns the name as typed. With suffix "pkg",
        // typing "tool" opens "tool" if that file exists; otherwise the suffix returns and the
        // dialog looks for "tool.pkg".
        setDefaultSuffix(QString());
        const QStringList typed = selectedFiles();
        const bool existsAsTyped = typed.size() == 1 && QFileInfo(typed.first()).isFile();
        if (!existsAsTyped) setDefaultSuffix(suffix);
        QFileDialog::accept();
        // The base class may refuse the name or just enter a directory and stay open; nothing is
        // recorded then.
        if (result() == QDialog::Accepted) chosen = selectedFiles();
        // Restored in either case, since the user may try another name in the same dialog.
        setDefaultSuffix(suffix);
    }
};

}  // namespace

TOpenDialog::TOpenDialog(TForm* owner) : owner_(owner) {
    // The form's destructor deletes the dialog object along with the controls, unless it is
    // deleted earlier.
    if (owner_ != nullptr) owner_->impl_->components.push_back(this);
}

TOpenDialog::~TOpenDialog() {
    if (owner_ != nullptr) {
        auto& list = owner_->impl_->components;
        list.erase(std::remove(list.begin(), list.end(), static_cast<TObject*>(this)), list.end());
    }
}

void TOpenDialog::SetTestResponder(Responder responder) {
    TestResponder() = std::move(responder);
}

bool TOpenDialog::Execute() {
    // The responder gets this object and can read or set its fields; no widget is created on this
    // path.
    if (TestResponder()) return TestResponder()(*this);

    QWidget* parent = owner_ != nullptr ? owner_->impl_->widget : nullptr;
    PackageDialog dialog(parent, FromText(Title));
    // Qt's own dialog: the same on every desktop, and usable without one.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((Options & ofFileMustExist) != 0 ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    dialog.setSizeGripEnabled((Options & ofEnableSizing) != 0);
    const QStringList filters = NameFilters(Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // FilterIndex counts from 1 and the list from 0. With two filters, 0 is raised to 1 and 5
        // lowered to 2, which picks filters[1].
        const int index = std::clamp(FilterIndex, 1, static_cast<int>(filters.size()));
        dialog.selectNameFilter(filters[index - 1]);
    }
    if (!DefaultExt.empty()) dialog.setDefaultSuffix(FromText(DefaultExt));
    // File names use the file system's encoding, not FromText; the result below is converted back
    // the same way.
    if (!FileName.empty()) dialog.selectFile(QFile::decodeName(FileName.c_str()));

    // On cancel FileName keeps the value it had before the call.
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList& files = dialog.chosen;
    if (files.isEmpty()) return false;
    FileName = QFile::encodeName(QFileInfo(files.first()).absoluteFilePath()).toStdString();
    return true;
}

// ---- TForm --------------------------------------------------------------------------------

TFormWidget::TFormWidget(TFormImpl* form) : form_(form) {}

void TFormWidget::closeEvent(QCloseEvent* event) {
    TForm* form = form_->form;
    // The handler gets the action by reference; a form without a handler, or one that leaves the
    // action alone, is hidden. The handler must not delete the form, which is used again after it
    // returns.
    TCloseAction action = caHide;
    try {
        if (form->OnClose) form->OnClose(form, action);
    } catch (...) {
        // As a failed close does: the form stays open.
        event->ignore();
        platform::detail::HandleException();
        return;
    }
    if (action == caNone) {
        event->ignore();
        return;
    }
    // Set by TApplication::AddForm for the first form alone. Tested after caNone, so a handler can
    // still keep the main form open, but before caMinimize, which therefore has no effect on the
    // main form.
    if (form_->onMainClosed) {
        // Closing the main form ends the application, whatever the action.
        event->accept();
        form_->onMainClosed();
        return;
    }
    if (action == caMinimize) {
        // The close is refused so that the window is minimized and not hidden.
        event->ignore();
        showMinimized();
        return;
    }
    event->accept();  // caHide and caFree: hidden; the application owns and destroys forms
}

namespace {

Qt::WindowFlags FlagsFor(const TFormImpl& impl) {
    // CustomizeWindowHint switches off the default frame buttons, so just those added here are
    // asked for. Without biSystemMenu there are none at all. Icons 7 (1 + 2 + 4) with bsSingle
    // give close and minimize, but no maximize.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if ((impl.borderIcons & biSystemMenu) != 0) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if ((impl.borderIcons & biMinimize) != 0) flags |= Qt::WindowMinimizeButtonHint;
        if ((impl.borderIcons & biMaximize) != 0 && impl.borderStyle == bsSizeable) {
            flags |= Qt::WindowMaximizeButtonHint;
        }
        // biHelp: the help button is a Windows-only frame button; never shown here.
    }
    return flags;
}

void ApplyFrame(TFormImpl& impl) {
    // Visibility and position are read before the flags change, because that hides the window and
    // may lose its place.
    const bool visible = impl.widget->isVisible();
    // Set once the window has been given a position; otherwise the placement is left to the window
    // system.
    const bool moved = impl.widget->testAttribute(Qt::WA_Moved);
    const QPoint position = impl.widget->pos();
    impl.widget->setWindowFlags(FlagsFor(impl));  // hides the window
    if (impl.borderStyle == bsSingle) {
        impl.widget->setFixedSize(impl.clientWidth, impl.clientHeight);
    } else {
        // An earlier bsSingle has pinned both limits to one size; they must be lifted before
        // resize can work. The size is the last one set by SetClientSize, so one the user dragged
        // to is given up.
        impl.widget->setMinimumSize(0, 0);
        impl.widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        impl.widget->resize(impl.clientWidth, impl.clientHeight);
    }
    if (moved) impl.widget->move(position);
    if (visible) impl.widget->show();
}

}  // namespace

TForm::TForm(TObject* /*owner*/) : impl_(std::make_unique<TFormImpl>()) {
    impl_->form = this;
    impl_->widget = new TFormWidget(impl_.get());
    impl_->widget->setAttribute(Qt::WA_QuitOnClose, false);  // the application decides
    // Start from the widget's own size, so that ApplyFrame has usable numbers even if a border is
    // set before SetClientSize.
    impl_->clientWidth = impl_->widget->width();
    impl_->clientHeight = impl_->widget->height();
    QPalette palette = impl_->widget->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    impl_->widget->setPalette(palette);
    impl_->widget->setAutoFillBackground(true);
    impl_->widget->setWindowFlags(FlagsFor(*impl_));
}

TForm::~TForm() {
    // Each component takes itself off the list as it goes; the list is emptied first.
    std::vector<TObject*> components;
    components.swap(impl_->components);
    // Newest first, and before the form's widget: deleting that widget would delete the child
    // widgets too, and each control would then delete its own a second time.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        delete *it;
    }
    delete impl_->widget;
}

std::string TForm::Caption() const {
    return ToText(impl_->widget->windowTitle());
}
void TForm::SetCaption(const std::string& caption) {
    impl_->widget->setWindowTitle(FromText(caption));
}

void TForm::SetClientSize(int width, int height) {
    impl_->clientWidth = width;
    impl_->clientHeight = height;
    ApplyFrame(*impl_);
}

// The live size, which differs from the stored one after the user has resized the window.
int TForm::ClientWidth() const {
    return impl_->widget->width();
}
int TForm::ClientHeight() const {
    return impl_->widget->height();
}

void TForm::SetPosition(int left, int top) {
    impl_->widget->move(left, top);
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
    impl_->borderStyle = style;
    ApplyFrame(*impl_);
}

void TForm::SetBorderIcons(int icons) {
    impl_->borderIcons = icons;
    ApplyFrame(*impl_);
}

void TForm::SetFont(const std::string& name, int heightPixels) {
    QFont font(FromText(name));
    // The sign is dropped, so -11 gives 11 pixels; 0 becomes 1 because Qt needs a positive pixel
    // size.
    font.setPixelSize(std::max(1, std::abs(heightPixels)));
    font.setStyleStrategy(QFont::PreferAntialias);
    // QFontInfo names the font really in use; a different family means that a fallback was picked.
    if (QFontInfo(font).family().compare(font.family(), Qt::CaseInsensitive) != 0) {
        const double average = QFontMetricsF(font).horizontalAdvance(QStringLiteral(
                                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) /
                               52.0;
        const double designed = DesignedAverageWidthPerPixel * font.pixelSize();
        if (average > designed) {
            // At 11 pixels the designed average is 5.72. A fallback averaging 6.5 is stretched to
            // 88 percent; one averaging 8 would need about 72 and stops at 75, the narrowest
            // allowed.
            font.setStretch(
                std::clamp(static_cast<int>(std::lround(100.0 * designed / average)), 75, 100));
        }
    }
    impl_->widget->setFont(font);
    // The labels take over the form's font, so their captions now need another size.
    for (TObject* component : impl_->components) {
        if (auto* label = dynamic_cast<TLabel*>(component); label != nullptr && label->AutoSize()) {
            FitLabel(static_cast<QLabel*>(label->NativeWidget()));
        }
    }
}

void TForm::ApplyTabOrder() {
    std::vector<TControl*> chain;
    for (TObject* component : impl_->components) {
        auto* control = dynamic_cast<TControl*>(component);
        if (control == nullptr || control->TabOrder() < 0) continue;
        auto* widget = static_cast<QWidget*>(control->NativeWidget());
        if (widget->focusPolicy() == Qt::NoFocus) continue;
        chain.push_back(control);
    }
    // Stable, so equal numbers keep creation order: A, B and C with orders 2, 0 and 0 become B, C,
    // A.
    std::stable_sort(chain.begin(), chain.end(),
                     [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
    // The pairs are linked from front to back, each call placing a widget right after the one
    // before it.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(static_cast<QWidget*>(chain[i - 1]->NativeWidget()),
                             static_cast<QWidget*>(chain[i]->NativeWidget()));
    }
    // Focus is given just when no widget of the form has it, so a repeated call does not move the
    // user's cursor.
    if (!chain.empty() && impl_->widget->focusWidget() == nullptr) {
        static_cast<QWidget*>(chain.front()->NativeWidget())->setFocus(Qt::OtherFocusReason);
    }
}

void TForm::Show() {
    impl_->widget->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        impl_->widget->raise();
        impl_->widget->activateWindow();
    }
}

// Goes through closeEvent, so the form may still be open on return if OnClose chose caNone or
// threw. The widget itself is not deleted and can be shown again.
void TForm::Close() {
    impl_->widget->close();
}

void* TForm::NativeWidget() const {
    return impl_->widget;
}
