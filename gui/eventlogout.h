#pragma once

#include "gui/event.h"

// Marks the entry of a settings logout in memory; to QML and in the file it
// is a plain Event.
class EventLogout : public Event
{
public:
    using Event::Event;
};
