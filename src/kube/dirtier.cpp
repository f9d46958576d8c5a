#include "src/kube/dirtier.h"
