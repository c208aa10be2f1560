#pragma once

// The hash value types together, for code that uses several of them.
#include "foundation/c_hash128.h"
#include "foundation/c_hash160.h"
#include "foundation/c_hash256.h"
#include "foundation/c_hash32.h"
#include "foundation/c_hash64.h"
