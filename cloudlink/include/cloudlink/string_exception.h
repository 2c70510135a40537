/*
 * Exception for a text that must not be empty
 */

#pragma once

#include <genode/exception.h>

namespace Tamsel { struct String_exception : Genode::Exception { }; }
