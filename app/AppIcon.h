#pragma once
// The program's icon (window, notification area, about box): a database
// cylinder with an arrow into an envelope, drawn by the program.
#include <QIcon>

#include "app/TrayState.h"

QIcon ApplicationIcon();
// The icon of the notification area for a state: the program's icon, with an
// amber "!" badge for a warning and a red "×" badge for a failure.
QIcon ApplicationIcon(TTrayLook look);
