// DAVOZLib in one include: objects and lists, packets and frames, the connection and the
// conduits it runs over; variables, events, the managers, the network client and the discovery
// listener.
#pragma once

#include "Action.h"
#include "DAVOZAutoUpdate.h"
#include "DAVOZBytes.h"
#include "DAVOZConduitManager.h"
#include "DAVOZConnection.h"
#include "DAVOZConnectionManager.h"
#include "DAVOZEvent.h"
#include "DAVOZFrame.h"
#include "DAVOZListener.h"
#include "DAVOZPacket.h"
#include "DAVOZRuntime.h"
#include "DataConduit.h"
#include "DatagramConduit.h"
#include "DoubleLinkedList.h"
#include "InternetConduit.h"
#include "LinkableObject.h"
#include "PipeConduit.h"
#include "StreamConduit.h"
#include "Variable.h"
