#pragma once
// Every control of the toolkit, for window code that works with several kinds.
#include "Buttons.h"
#include "Combo.h"
#include "Containers.h"
#include "Control.h"
#include "Edit.h"
#include "Labels.h"
#include "Progress.h"
