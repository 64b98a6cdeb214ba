#include "ACOMPORTLib_TLB.h"

#include "exceptions.h"

namespace ACOMPORTLib_TLB {

std::shared_ptr<IComPort> CoComPort::Create()
{
    return platform::queryInterface<IComPort>(platform::createComObject(CLASS_ComPort));
}

std::shared_ptr<IComPort> CoComPort::CreateRemote(const std::u16string &)
{
    throw platform::EOleSysError("Class not registered, ClassID: " + CLASS_ComPort, platform::REGDB_E_CLASSNOTREG);
}

} // namespace ACOMPORTLib_TLB
