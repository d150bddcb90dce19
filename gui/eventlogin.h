#pragma once

#include "gui/event.h"

// Marks the entry of a settings login in memory; to QML and in the file it
// is a plain Event.
class EventLogin : public Event
{
public:
    using Event::Event;
};
