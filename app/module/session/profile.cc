#include "app/module/session/profile.h"
