// xPL-service
#include "xPL_priv.h"
