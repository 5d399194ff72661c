#pragma once
// The kinds of control that Windows has no control for as the windows want them, made from its own by
// subclassing: a label that centres wrapped text vertically, the banner picture with its transparency, the
// percent gauge with its figure in the middle, and the password field that takes letters and digits only.
// WinForm.cpp makes them from the form tables.
#include <windows.h>

#include "forms/FormSpec.h"

namespace wingui {

// A static control drawn with the table entry's alignment and wrapping; the entry outlives the control.
void MakeLabel(HWND label, const forms::Control& control);
// A static control that shows the bitmap of SetPicture, stretched over its box.
void MakePicture(HWND picture);
// A progress bar drawn black on white, with the percentage written over it.
void MakeGauge(HWND gauge);
// An edit control with the entry's mask and length that takes letters and digits only, typed or pasted.
void MakePasswordEdit(HWND edit, const forms::Control& control);

// The bitmap that a Picture control shows, stretched over its box with its transparency kept. The control
// does not own it.
void SetPicture(HWND picture, HBITMAP bitmap);

// Value of a gauge control (0..100), drawn as a black bar on white with the percentage in the middle.
void SetGaugePercent(HWND gauge, int percent);
int GaugePercentOf(HWND gauge);

} // namespace wingui
