#include "record_fixture.h"
