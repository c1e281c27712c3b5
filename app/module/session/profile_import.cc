#include "app/module/session/profile_import.h"
