#pragma once

#include <QString>

// One person allowed into the settings area.
struct User
{
    int id = 0;
    QString first;
    QString last;
    // Compared as text: "08642" is not "8642".
    QString pin;
};
