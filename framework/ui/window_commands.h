#pragma once

// The window layer's console commands and its start-up.

#include <string>

// Makes the display library safe for the program's threads; the entry function calls it
// before anything else, as the library asks.
void InitDisplayThreads();
// Sets the window layer up for the program: the windows' title text and the drawing
// libraries; with a display, the display's message boxes, clipboard and pointer.
void InitWindowLayer(const std::string& productName);
// Adds "CreateWindow" to the console.
void RegisterWindowCommands();
