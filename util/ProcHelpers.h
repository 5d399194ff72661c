#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The folders Step 1 may write its files into, in the order they are tried: the executable's folder, the user's
// files folder (platform::UserFilesDirectory), "kxservice" in the state folder (platform::StateDirectory).
std::vector<std::string> StepOneFolders();
// Makes the first of them that can be written (made when missing) the current directory, the last one when none
// can; returns the folder entered. Throws KXError with the system's message when it cannot be entered.
std::string ChangeToExeFolder();
// The folder ChangeToExeFolder makes current, without going there: where Step 1 writes its files.
std::string WorkFolder();
// Numbers are read and written with "." whatever the user's locale says (a toolkit may have taken the user's).
void UseDecimalPoint();
// The executable's folder without a trailing separator.
std::string ExeFolder();
// The executable's file name, without its folder.
std::string ExeFileName();

// Bracket one frame's transmission in the RS485-with-echo line mode. Saves do not nest.
void RaisePriority();
void RestorePriority();

std::string TwoDigits(uint16_t n);
// "0x" and `value` in upper-case hex, at least `digits` wide: "0x00FF" for (255, 4).
std::string HexText(uint32_t value, int digits);
// "YYYY.MM.DD hh:mm" of a local time.
std::string TimestampText(const std::tm& t);
