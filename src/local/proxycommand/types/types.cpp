#include "local/proxycommand/types/types.h"
