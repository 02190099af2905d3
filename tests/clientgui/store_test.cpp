#include "clientgui/store.h"

#include <gtest/gtest.h>
