#include "app/module/session/module.h"
