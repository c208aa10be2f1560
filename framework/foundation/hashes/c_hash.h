#pragma once

// The hash value types together, for code that uses several of them.
#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash256.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/hashes/c_hash64.h"
