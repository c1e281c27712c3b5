#include "app/module/session/settings.h"
