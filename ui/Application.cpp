#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/RuntimeDir.h"
#include "ui/Forms.h"
#include "ui/FormsInternal.h"

TApplication* Application = nullptr;

namespace {

// While the application object is built, a fatal Qt message (no usable display, no platform
// plugin) would abort the process; the program ends with exit code 1 instead: no window came up.
void ExitOnFatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "tarnwick: %s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fflush(nullptr);
        _exit(1);
    }
}

// While the program runs: losing the display connection ends the process in the windowing
// library, with exit code 1; it ends with 0 instead, as every other end does. Other messages go
// to the handler that was there before.
QtMessageHandler runningPrevious = nullptr;
void ExitOnLostDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("The X11 connection broke"))) {
        std::fprintf(stderr, "tarnwick: %s\n", message.toLocal8Bit().constData());
        std::fflush(nullptr);
        _exit(0);
    }
    if (runningPrevious != nullptr) {
        runningPrevious(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

TApplication::ExceptionResponder& TestExceptionResponder() {
    static TApplication::ExceptionResponder responder;
    return responder;
}

}  // namespace

struct TApplication::Impl {
    std::unique_ptr<QApplication> ownedApp;  // when Initialize had to create one
    QEventLoop* loop = nullptr;              // the loop Run is in, if any
    bool mainClosed = false;
    QImage icon;  // given by SetIcon; shown once a windowing application object exists

    void ApplyIcon() const {
        if (icon.isNull() ||
            qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
            return;
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    }
};

TApplication::TApplication(int& argc, char** argv)
    : argc_(argc), argv_(argv), impl_(std::make_unique<Impl>()) {
    if (Application == nullptr) Application = this;
}

TApplication::~TApplication() {
    DestroyForms();
    impl_->ownedApp.reset();
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing == nullptr) {
        // Qt aborts the process when it finds no display; say so as an exception instead.
        auto unset = [](const char* name) {
            const char* value = std::getenv(name);
            return value == nullptr || value[0] == '\0';
        };
        if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY")) {
            throw Exception("No display to show the window on (DISPLAY is not set)");
        }
        platform::NameRuntimeDirectory();
        const QtMessageHandler previous = qInstallMessageHandler(ExitOnFatal);
        impl_->ownedApp = std::make_unique<QApplication>(argc_, argv_);
        qInstallMessageHandler(previous);
        runningPrevious = qInstallMessageHandler(ExitOnLostDisplay);
    } else if (qobject_cast<QApplication*>(existing) == nullptr) {
        throw Exception("The application object has no windowing support");
    }
    // The message loop ends when the main form closes, not when the last window does.
    QApplication::setQuitOnLastWindowClosed(false);
    impl_->ApplyIcon();
}

bool TApplication::SetIcon(const unsigned char* data, std::size_t size) {
    QImage image;
    if (data == nullptr || size > static_cast<std::size_t>(INT_MAX) ||
        !image.loadFromData(data, static_cast<int>(size))) {
        return false;
    }
    impl_->icon = std::move(image);
    impl_->ApplyIcon();
    return true;
}

void TApplication::AddForm(TForm* form) {
    forms_.push_back(form);
    if (forms_.size() == 1) {
        form->impl_->onMainClosed = [this] {
            impl_->mainClosed = true;
            if (impl_->loop != nullptr) impl_->loop->quit();
        };
    }
}

TForm* TApplication::MainForm() const {
    return forms_.empty() ? nullptr : forms_.front();
}

void TApplication::Run() {
    TForm* mainForm = MainForm();
    if (mainForm == nullptr) return;
    impl_->mainClosed = false;
    mainForm->Show();
    if (impl_->mainClosed) return;
    QEventLoop loop;
    impl_->loop = &loop;
    loop.exec();
    impl_->loop = nullptr;
}

void TApplication::SetTestExceptionResponder(ExceptionResponder responder) {
    TestExceptionResponder() = std::move(responder);
}

void TApplication::ShowException(const Exception& e) {
    if (TestExceptionResponder()) {
        TestExceptionResponder()(e.Message());
        return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        // No windowing: the message goes where the user can still read it.
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return;
    }
    TForm* mainForm = MainForm();
    QWidget* parent =
        mainForm != nullptr ? static_cast<QWidget*>(mainForm->NativeWidget()) : nullptr;
    if (parent != nullptr && !parent->isVisible()) parent = nullptr;
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    QString::fromUtf8(e.Message().c_str()), QMessageBox::Ok, parent);
    box.exec();
}

void TApplication::DestroyForms() {
    std::vector<TForm*> forms;
    forms.swap(forms_);
    for (auto it = forms.rbegin(); it != forms.rend(); ++it) delete *it;
}

namespace platform::detail {

void HandleException() {
    Exception shown;
    try {
        throw;
    } catch (const Exception& e) {
        shown = e;
    } catch (...) {
        // Anything else is shown as an exception without a message.
    }
    if (Application != nullptr) {
        Application->ShowException(shown);
    } else {
        std::fprintf(stderr, "%s\n", shown.Message().c_str());
    }
}

}  // namespace platform::detail
