// The device code's text helpers are the program's shared ones.
#pragma once

#include "main/text.hpp"
