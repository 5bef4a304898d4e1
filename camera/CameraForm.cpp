// placeholder: compiling stubs until the camera commands land
#include "app/Main.h"
void TForm1::TakeTarget(bool) {}
void TForm1::Button_GetCamInfoClick(TObject*) {}
void TForm1::Button_FactoryResetClick(TObject*) {}
