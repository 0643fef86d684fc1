/*
 * Lists the field-bus block types in one constant table and offers it to the engine's factory.
 * Registration passes the accessor function rather than the table, so the factory reaches the rows
 * by calling it. A block type takes part only through its row here.
 */
#include "fieldbus/library.hpp"

#include <iterator>

#include "fieldbus/asciidatalink.hpp"
#include "fieldbus/didedatalink.hpp"
#include "fieldbus/didenetworkblock.hpp"
#include "fieldbus/modbusmaster.hpp"
#include "fieldbus/modbusrtu.hpp"
#include "fieldbus/mstp_block.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "fieldbus/tcpcarrier.hpp"
#include "fieldbus/udpdatalink.hpp"
#include "logic/engine/factory.hpp"

namespace {

// A row holds the type number, the type name and the block's five entry points. The entry points
// have the same signatures for every block, so the compiler accepts a row that names another
// block's function. Keep the rows in ascending number order, as the header promises.
const LogicsBlockType kFieldbusBlocks[] = {
    {1101, "SerialCarrier", Logics_SerialCarrier_Initialize, Logics_SerialCarrier_GetInputPtr,
     Logics_SerialCarrier_GetOutputPtr, Logics_SerialCarrier_Work, Logics_SerialCarrier_Dispose},
    {1102, "TCPCarrier", Logics_TCPCarrier_Initialize, Logics_TCPCarrier_GetInputPtr, Logics_TCPCarrier_GetOutputPtr,
     Logics_TCPCarrier_Work, Logics_TCPCarrier_Dispose},
    {1111, "MSTPDataLink", Logics_MSTPDataLink_Initialize, Logics_MSTPDataLink_GetInputPtr,
     Logics_MSTPDataLink_GetOutputPtr, Logics_MSTPDataLink_Work, Logics_MSTPDataLink_Dispose},
    {1112, "dIdeDataLink", Logics_dIdeDataLink_Initialize, Logics_dIdeDataLink_GetInputPtr,
     Logics_dIdeDataLink_GetOutputPtr, Logics_dIdeDataLink_Work, Logics_dIdeDataLink_Dispose},
    {1113, "ASCIIDataLink", Logics_ASCIIDataLink_Initialize, Logics_ASCIIDataLink_GetInputPtr,
     Logics_ASCIIDataLink_GetOutputPtr, Logics_ASCIIDataLink_Work, Logics_ASCIIDataLink_Dispose},
    {1114, "UDPDataLink", Logics_UDPDataLink_Initialize, Logics_UDPDataLink_GetInputPtr,
     Logics_UDPDataLink_GetOutputPtr, Logics_UDPDataLink_Work, Logics_UDPDataLink_Dispose},
    {1115, "ModbusRTU", Logics_ModbusRTU_Initialize, Logics_ModbusRTU_GetInputPtr, Logics_ModbusRTU_GetOutputPtr,
     Logics_ModbusRTU_Work, Logics_ModbusRTU_Dispose},
    {1121, "dIdeNetwork", Logics_dIdeNetwork_Initialize, Logics_dIdeNetwork_GetInputPtr,
     Logics_dIdeNetwork_GetOutputPtr, Logics_dIdeNetwork_Work, Logics_dIdeNetwork_Dispose},
    {9001, "ModbusMaster", Logics_ModbusMaster_Initialize, Logics_ModbusMaster_GetInputPtr,
     Logics_ModbusMaster_GetOutputPtr, Logics_ModbusMaster_Work, Logics_ModbusMaster_Dispose},
};

}  // namespace

const LogicsBlockType* LogicsFieldbus_GetTypes(uint32_t* count) {
  // The count comes from the array itself, so a new row needs no second edit.
  if (count) *count = static_cast<uint32_t>(std::size(kFieldbusBlocks));
  // The table has static storage, so the pointer stays valid while the program runs.
  return kFieldbusBlocks;
}

void LogicsFieldbus_Register() { LogicsFactory_AddProvider(LogicsFieldbus_GetTypes); }
