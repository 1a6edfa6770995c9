// The JSON records exchanged with the fiscal device, and their writing and
// reading.
//
// Writing: keys come out in the order the fields are declared here; keys
// marked "omitted when empty" are left out when the value is "", false, 0 or a
// list without elements; every other key is always written. A list that was
// never set (std::nullopt) is written as null, a set but empty list as [].
// A NaN or infinite number makes the write fail.
//
// Reading: the body must be exactly one JSON value. Member names match the
// record's keys without regard to letter case, an exact match winning; unknown
// members are ignored; null (for the whole body or one member) leaves the
// record or field empty (a null list reads as never set). A value of the wrong JSON type (text for a
// number, a fraction for an integer, an object for a list) fails the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace tesmora {

// One payment.
struct Payment {
  double Amount = 0;        // amount
  std::string PaymentType;  // paymentType: "Cash", "Card", ...
};

// One invoice line.
struct Item {
  std::string Name;                                 // name
  std::string GTIN;                                 // gtin (omitted when empty)
  std::optional<std::vector<std::string>> Labels;   // labels: tax labels ("Е")
  double TotalAmount = 0;                           // totalAmount
  double UnitPrice = 0;                             // unitPrice
  double Quantity = 0;                              // quantity
};

// One invoice.
struct InvoiceData {
  std::string InvoiceType;             // invoiceType
  std::string TransactionType;         // transactionType
  std::string ReferentDocumentNumber;  // referentDocumentNumber (omitted when empty)
  std::string ReferentDocumentDT;      // referentDocumentDT (omitted when empty)
  std::string BuyerID;                 // buyerId (omitted when empty)
  std::string BuyerCostCenterID;       // buyerCostCenterId (omitted when empty)
  std::optional<std::vector<::tesmora::Payment>> Payment;  // payment
  std::optional<std::vector<Item>> Items;                  // items
  std::string Cashier;                 // cashier
};

// The submission envelope. The member is called Invoice because C++ does not
// allow a member named like its class; its key is "invoiceRequest".
struct InvoiceRequest {
  InvoiceData Invoice;  // invoiceRequest
};

// The submission envelope used when receipt images are requested.
struct InvoiceRequestWithOptions {
  InvoiceData InvoiceRequest;      // invoiceRequest
  bool RenderReceiptImage = false; // renderReceiptImage (omitted when empty)
  std::string ReceiptImageFormat;  // receiptImageFormat (omitted when empty)
  std::string ReceiptLayout;       // receiptLayout (omitted when empty)
};

// One tax line of an InvoiceResponse; carried only.
struct TaxItem {
  double Amount = 0;          // amount
  std::string CategoryName;   // categoryName
  int64_t CategoryType = 0;   // categoryType
  std::string Label;          // label
  double Rate = 0;            // rate
};

// The device's answer for a fiscalised invoice. No key is omitted.
struct InvoiceResponse {
  std::string Address;                  // address
  std::string BusinessName;             // businessName
  std::string District;                 // district
  std::string EncryptedInternalData;    // encryptedInternalData
  std::string InvoiceCounter;           // invoiceCounter
  std::string InvoiceCounterExtension;  // invoiceCounterExtension
  std::string InvoiceNumber;            // invoiceNumber
  std::string Journal;                  // journal
  std::string LocationName;             // locationName
  std::string Messages;                 // messages
  std::string MRC;                      // mrc
  std::string RequestedBy;              // requestedBy
  std::string SDCDateTime;              // sdcDateTime
  std::string Signature;                // signature
  std::string SignedBy;                 // signedBy
  int64_t TaxGroupRevision = 0;         // taxGroupRevision
  std::optional<std::vector<TaxItem>> TaxItems;  // taxItems
  std::string TIN;                      // tin
  double TotalAmount = 0;               // totalAmount
  int64_t TotalCounter = 0;             // totalCounter
  int64_t TransactionTypeCounter = 0;   // transactionTypeCounter
  std::string VerificationQRCode;       // verificationQRCode
  std::string VerificationURL;          // verificationUrl
  std::string InvoiceImagePngBase64;    // invoiceImagePngBase64
  std::string InvoiceImagePdfBase64;    // invoiceImagePdfBase64
  std::string InvoiceImageHtml;         // invoiceImageHtml
};

// One entry of an error answer's modelState.
struct ModelStateEntry {
  std::string Property;                            // property
  std::optional<std::vector<std::string>> Errors;  // errors
};

// The device's error answer; an error record only when Message is non-empty.
struct ErrorResponse {
  std::string Message;        // message
  int64_t StatusCode = 0;     // statusCode (1500: the PIN is needed)
  nlohmann::json Details;     // details (never interpreted)
  std::optional<std::vector<ModelStateEntry>> ModelState;  // modelState (omitted when empty)
};

// The part of the status answer read by the terminal status check.
struct POSStatusResponse {
  std::string TIN;               // tin
  std::string Name;              // name
  std::string Address;           // address
  std::string City;              // city
  std::string Country;           // country
  std::string BusinessUnitCode;  // businessUnitCode
  std::string POSSerialNumber;   // posSerialNumber
  std::string SoftwareVersion;   // softwareVersion
};

// The part of the status answer read by the device client.
struct POSStatus {
  bool Initialized = false;  // initialized
  std::string POSID;         // posId
  std::string SerialNumber;  // serialNumber
};

// A stored invoice fetched by its number.
struct InvoiceDetailsResponse {
  InvoiceData InvoiceRequest;                        // invoiceRequest
  ::tesmora::InvoiceResponse InvoiceResponse;        // invoiceResponse
};

// Writing. Fails only on a NaN or infinite number.
Result<std::string> toJson(const InvoiceRequest& record, JsonLayout layout);
Result<std::string> toJson(const InvoiceRequestWithOptions& record, JsonLayout layout);
Result<std::string> toJson(const InvoiceData& record, JsonLayout layout);
Result<std::string> toJson(const InvoiceResponse& record, JsonLayout layout);
Result<std::string> toJson(const ErrorResponse& record, JsonLayout layout);
Result<std::string> toJson(const POSStatusResponse& record, JsonLayout layout);
Result<std::string> toJson(const POSStatus& record, JsonLayout layout);
Result<std::string> toJson(const InvoiceDetailsResponse& record, JsonLayout layout);

// Reading into a fresh record.
Result<InvoiceRequest> parseInvoiceRequest(std::string_view body);
Result<InvoiceRequestWithOptions> parseInvoiceRequestWithOptions(std::string_view body);
Result<InvoiceData> parseInvoiceData(std::string_view body);
Result<InvoiceResponse> parseInvoiceResponse(std::string_view body);
Result<ErrorResponse> parseErrorResponse(std::string_view body);
Result<POSStatusResponse> parsePOSStatusResponse(std::string_view body);
Result<POSStatus> parsePOSStatus(std::string_view body);
Result<InvoiceDetailsResponse> parseInvoiceDetailsResponse(std::string_view body);

// Reading over an existing record: members the body gives replace the
// record's values, members it omits (or gives as null) keep them. A list
// element at a position the record already has is read over that element;
// further elements start empty; an empty list in the body empties the list,
// a null list clears it to never-set. On failure the record may be partly
// changed.
VoidResult readJsonInto(std::string_view body, InvoiceRequest& record);
VoidResult readJsonInto(std::string_view body, InvoiceResponse& record);

}  // namespace tesmora
