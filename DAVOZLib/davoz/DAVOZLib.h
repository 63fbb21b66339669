// DAVOZLib transport in one include: objects and lists, packets and frames, the connection,
// and the conduits it runs over.
#pragma once

#include "Action.h"
#include "DAVOZBytes.h"
#include "DAVOZConnection.h"
#include "DAVOZFrame.h"
#include "DAVOZPacket.h"
#include "DAVOZRuntime.h"
#include "DataConduit.h"
#include "DatagramConduit.h"
#include "DoubleLinkedList.h"
#include "InternetConduit.h"
#include "LinkableObject.h"
#include "PipeConduit.h"
#include "StreamConduit.h"
