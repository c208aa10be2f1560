#pragma once

// The shell interface lives with the system console in core, which stacks shells without
// knowing the console; console code keeps including it from here.
#include "core/c_shell.h"
