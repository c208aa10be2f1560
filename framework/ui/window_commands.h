#pragma once

// The window layer's console commands and its start-up.

#include <memory>
#include <string>

class CConsoleWindow;
class CSkiaWindow;

// Makes the display library safe for the program's threads; the entry function calls it
// before anything else, as the library asks.
void InitDisplayThreads();
// Sets the window layer up for the program: the windows' title text and the drawing
// libraries; with a display, the display's message boxes, clipboard and pointer; and the
// text console's ctrl+e, which opens the console bitmap in a window.
void InitWindowLayer(const std::string& productName);
// Adds "CreateWindow" and "CreateConsoleWindow" to the console.
void RegisterWindowCommands();

// A new console window, added to the window list.
std::shared_ptr<CConsoleWindow> CreateConsoleWindow();
// A new drawn window of 964 × 576 showing a new console bitmap of its client size, added
// to the window list.
std::shared_ptr<CSkiaWindow> CreateSkiaConsoleWindow();
