#pragma once
#include <string>
#include <vector>

#include "platform/PortTable.h"
#include "platform/SystemHealth.h"
#include "platform/UsbDevices.h"

// The computer check before a job: the devices attached and their ports, the files the tool writes, and what the
// system itself may put in the way. Each finding says what is wrong and how to put it right.

struct DoctorInputs {
    std::vector<platform::UsbDeviceRecord> Records; // every record of the device's USB vendor and product
    platform::IPortProvider* Ports = nullptr;
    std::string Program; // "kxctl 18.04.13"
    std::string IniPath;
    std::string JournalPath; // empty: the journal is turned off
};

std::vector<platform::HealthFinding> CheckComputer(const DoctorInputs& inputs);

// True when every finding is in order.
bool AllInOrder(const std::vector<platform::HealthFinding>& findings);
