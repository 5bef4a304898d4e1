#pragma once
// Shared by Forms.cpp and Application.cpp only: what stands behind the form and its controls.
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/Forms.h"

class QCloseEvent;

struct TControlImpl {
    virtual ~TControlImpl() = default;
    QWidget* widget = nullptr;  // deleted with the control
    TForm* form = nullptr;      // the owning form, nullptr when none
};

// The top-level window of a form: hands its close to the form.
class TFormWidget : public QWidget {
  public:
    explicit TFormWidget(TFormImpl* form);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    TFormImpl* form_;
};

struct TFormImpl {
    TForm* form = nullptr;
    TFormWidget* widget = nullptr;     // deleted last, after the components
    std::vector<TObject*> components;  // created on the form and owned by it, in creation order
    TFormBorderStyle borderStyle = bsSizeable;
    int borderIcons = biSystemMenu | biMinimize | biMaximize;
    int clientWidth = 0;
    int clientHeight = 0;
    // Set by the application on its main form: runs once the form's close has been accepted.
    std::function<void()> onMainClosed;
};

namespace platform::detail {

// Hands the exception being handled to the application (a message box); called where an event
// handler's exception would otherwise unwind through the message loop.
void HandleException();

}  // namespace platform::detail
