// The window's camera commands: taking the target from the window, Camera Info, Factory Reset.
#include <cstring>
#include <string>
#include <vector>

#include "app/Main.h"
#include "camera/Commands.h"

void TForm1::TakeTarget(bool addressOnly) {
    // SetTarget cuts its text at the port suffix; only this copy is cut, not the combo box.
    std::string address = ComboBox_IP->Text();
    std::vector<char> target(address.begin(), address.end());
    target.push_back('\0');
    HttpCgi.SetTarget(target.data());
    if (addressOnly) return;

    // Over-long texts are cut to the fields; "user:password" then exceeds what can be encoded,
    // so no credentials are sent and the camera refuses the request.
    std::string account = Edit_Account->Text();
    THttpCGI::CopyText(HttpCgi.UserName, sizeof HttpCgi.UserName, account.c_str());
    std::string password = Edit_Password->Text();
    THttpCGI::CopyText(HttpCgi.Password, sizeof HttpCgi.Password, password.c_str());
    explicit_bzero(password.data(), password.size());
}

void TForm1::Button_GetCamInfoClick(TObject*) {
    Label_CamInfo->SetCaption("");
    TakeTarget(false);
    camera::Info info;
    camera::QueryResult last;
    if (!camera::ReadInfo(HttpCgi, info, last)) {
        // A value longer than its 63-character field is not taken: say so, not just "Fail".
        const camera::InfoFault fault =
            last.Result == qrOk ? camera::FindInfoFault(last.Body, sizeof ParamEntry::Value - 1)
                                : camera::InfoFault{};
        StatusBar1->SetSimpleText(fault.Fault == camera::ValueFault::TooLong
                                      ? std::string("Read Camera info Fail: ") + fault.Name +
                                            " too long"
                                      : std::string("Read Camera info Fail"));
        return;
    }
    Label_CamInfo->SetCaption(camera::InfoLine(info));
}

void TForm1::Button_FactoryResetClick(TObject*) {
    TakeTarget(false);
    StatusBar1->SetSimpleText("Factory Reset");
    HttpCgi.FactoryDefault();
}
