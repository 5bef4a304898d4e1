#pragma once
// The window classes the application is written against: an application object with its message
// loop, a form, and the standard controls. Drawn with Qt Widgets; no Qt type appears here.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Exception : public std::exception {
public:
    explicit Exception(std::string message = std::string());
    const std::string& Message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

class TForm;
struct TControlImpl;

// A visible control placed on a form at a fixed position, in client-area pixels.
class TControl : public TObject {
public:
    ~TControl() override;
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    void SetBounds(int left, int top, int width, int height);
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    bool Enabled() const;
    void SetEnabled(bool enabled);
    bool Visible() const;
    // Keyboard focus order among the form's focusable controls; -1 takes no focus.
    int TabOrder() const;
    void SetTabOrder(int order);
    // The QWidget behind the control, for the platform layer and tests.
    void* NativeWidget() const;

protected:
    TControl(TForm* owner, std::unique_ptr<TControlImpl> impl);
    std::unique_ptr<TControlImpl> impl_;
    int tabOrder_ = -1;
};

class TButton : public TControl {
public:
    explicit TButton(TForm* owner);
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // Runs OnClick as a press of the button does (nothing while disabled).
    void Click();
    TNotifyEvent OnClick;
};

// A caption. While AutoSize is true (the default) the label keeps its place and takes the size of
// its caption in the form's font; with AutoSize false it keeps the bounds it was given.
class TLabel : public TControl {
public:
    explicit TLabel(TForm* owner);
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    bool AutoSize() const;
    void SetAutoSize(bool autoSize);

private:
    bool autoSize_ = true;
};

class TEdit : public TControl {
public:
    explicit TEdit(TForm* owner);
    std::string Text() const;
    void SetText(const std::string& text);
    // '\0' shows typed characters; any other character masks them.
    char PasswordChar() const;
    void SetPasswordChar(char c);

private:
    char passwordChar_ = '\0';
};

// The item list of a combo box.
class TStrings {
public:
    explicit TStrings(TControlImpl* owner);
    void Clear();
    void Add(const std::string& s);
    int Count() const;
    std::string Strings(int index) const;

private:
    TControlImpl* owner_;
};

// Editable text with a drop-down list.
class TComboBox : public TControl {
public:
    explicit TComboBox(TForm* owner);
    ~TComboBox() override;
    std::string Text() const;
    // Sets the edit text; the item list is unchanged.
    void SetText(const std::string& text);
    int DropDownCount() const;
    void SetDropDownCount(int count);
    int ItemHeight() const;
    void SetItemHeight(int height);
    TStrings* Items;
};

// One line of text along the bottom of the form (SimpleText, no panels).
class TStatusBar : public TControl {
public:
    explicit TStatusBar(TForm* owner);
    std::string SimpleText() const;
    void SetSimpleText(const std::string& text);
};

enum TOpenOption { ofHideReadOnly = 1, ofPathMustExist = 2, ofFileMustExist = 4, ofEnableSizing = 8 };

// The file-open dialog. Filter is "Name|pattern|Name|pattern"; FilterIndex counts from 1.
class TOpenDialog : public TObject {
public:
    explicit TOpenDialog(TForm* owner);
    ~TOpenDialog() override;
    TOpenDialog(const TOpenDialog&) = delete;
    TOpenDialog& operator=(const TOpenDialog&) = delete;
    std::string Title;
    std::string Filter;
    int FilterIndex = 1;
    std::string DefaultExt;
    int Options = 0;
    std::string FileName;
    // Shows the dialog modally; true when the user confirmed a file (full path in FileName).
    bool Execute();

    // Tests only: answers Execute instead of a dialog. The responder may set FileName and
    // returns what Execute returns. nullptr restores the real dialog.
    using Responder = std::function<bool(TOpenDialog& dialog)>;
    static void SetTestResponder(Responder responder);

private:
    TForm* owner_;
};

enum TBorderIcon { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
enum TFormBorderStyle { bsSizeable, bsSingle };

struct TFormImpl;

class TForm : public TObject {
public:
    explicit TForm(TObject* owner);
    ~TForm() override;
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    void SetClientSize(int width, int height);
    int ClientWidth() const;
    int ClientHeight() const;
    void SetPosition(int left, int top);
    void SetBorderStyle(TFormBorderStyle style);
    void SetBorderIcons(int icons);
    // Font by name and height in pixels (-11 for 8 points at 96 pixels per inch). When the font is
    // not installed, the fallback is narrowed, if need be, to the average letter width of the
    // classic dialog font the forms are laid out for.
    void SetFont(const std::string& name, int heightPixels);
    // Applies the tab order of the controls created on this form.
    void ApplyTabOrder();

    void Show();
    // Closes the form as the title bar's close button does: OnClose runs first.
    void Close();
    TCloseEvent OnClose;
    void* NativeWidget() const;

private:
    friend class TControl;
    friend class TOpenDialog;
    friend class TApplication;
    std::unique_ptr<TFormImpl> impl_;
};

class TApplication : public TObject {
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Creates the Qt application object unless one exists. Throws Exception when there is no
    // display to open windows on.
    void Initialize();
    // The icon of every window of the program, from the bytes of an image file (PNG). May be
    // called before Initialize; it takes effect once the application object exists. False when
    // the bytes are no image; the windows then keep the icon they have.
    bool SetIcon(const unsigned char* data, std::size_t size);
    // Creates the form; reference points to the object's storage before its constructor runs,
    // and is reset to nullptr when the constructor throws. The first form is the main form.
    template <class T>
    void CreateForm(T*& reference) {
        void* storage = ::operator new(sizeof(T));
        reference = static_cast<T*>(storage);
        try {
            new (storage) T(this);
        } catch (...) {
            reference = nullptr;
            ::operator delete(storage);
            throw;
        }
        AddForm(reference);
    }
    // Shows the main form and runs the message loop until it has closed. An exception thrown by
    // an event handler is shown with ShowException and the loop goes on.
    void Run();
    // Shows the exception's message in a message box.
    void ShowException(const Exception& e);
    // Tests only: receives the message instead of the message box. nullptr restores the box.
    using ExceptionResponder = std::function<void(const std::string& message)>;
    static void SetTestExceptionResponder(ExceptionResponder responder);
    // The main form: the first one created, nullptr before.
    TForm* MainForm() const;
    // Destroys the forms created by CreateForm, the main form last.
    void DestroyForms();

private:
    void AddForm(TForm* form);
    int& argc_;
    char** argv_;
    std::vector<TForm*> forms_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

extern TApplication* Application;
