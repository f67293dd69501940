#include "nga_test_util.h"
