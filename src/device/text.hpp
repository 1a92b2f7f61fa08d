// The device code's text helpers are the program's shared ones.
#pragma once

#include "base/text.hpp"
