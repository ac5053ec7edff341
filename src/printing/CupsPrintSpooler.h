#pragma once

#include "printing/PrintSpooler.h"

namespace station {

// The local CUPS service (its address as CUPS finds it: CUPS_SERVER, client.conf, socket).
class CupsPrintSpooler : public PrintSpooler {
public:
    std::vector<std::string> printerNames() override;
    Result<int> printFile(const std::filesystem::path& pdf, std::string_view printer,
                          std::string_view title) override;
};

} // namespace station
