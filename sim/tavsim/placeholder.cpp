#include "tavsim/device.h"
