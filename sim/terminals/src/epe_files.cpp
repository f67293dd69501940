// The files a simulated EPE terminal holds from the factory: the EMV
// configuration its payment application reads, with the application list,
// the terminal's tags, its approved kernel configurations and the answers
// it gives, as the terminal's maker ships it.
#include "epe.h"

namespace termsim::epe {

std::map<std::string, std::string> stock_files() {
    static const char *const emv_conf = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<!-- EMV configuration of the payment application -->
<EMVTables>
  <AIDList>
    <!-- contact kernel -->
    <AID Kernel="EMV" RID="A000000003" PIX="1010" Name="VISA CREDIT"/>
    <!-- contactless kernel -->
    <AID Kernel="CLESS" RID="A000000004" PIX="1010" Name="MASTERCARD"/>
  </AIDList>
  <Tags>
    <Tag id="9F1A">0840</Tag>
    <Tag id="5F2A">0840</Tag>
    <Tag id="9F35">22</Tag>
  </Tags>
  <ApprovedConfigurations>
    <Configuration Kernel="EMV" Id="1"/>
    <Configuration Kernel="CLESS" Id="2"/>
  </ApprovedConfigurations>
  <EmvResponses>
    <Response Code="Y1">APPROVED</Response>
    <Response Code="Z1">DECLINED</Response>
  </EmvResponses>
</EMVTables>
)XML";
    return {{"pinpad/files/EMV_CONF.XML", emv_conf}};
}

} // namespace termsim::epe
