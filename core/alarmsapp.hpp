#pragma once

// Native application 5, "Alarms": joins the alarm registry to the cloud device, the
// authentication client and the device configuration, registers the application and
// hands the alarm block to the block factory. 0 registered (or already registered),
// -2 registration failed.
int KivoController_RegisterAlarms();
