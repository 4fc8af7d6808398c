#include "tour_run.h"
