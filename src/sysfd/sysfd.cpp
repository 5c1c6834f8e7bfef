#include "sysfd/sysfd.h"
