#include "src/base/error.h"
