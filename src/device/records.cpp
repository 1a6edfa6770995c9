#include "device/records.h"

#include <concepts>
#include <limits>
#include <type_traits>

namespace tesmora {

namespace {

using Json = nlohmann::ordered_json;

enum class Omit { Never, WhenEmpty };

// One field list per record, in declared order; used for writing and reading.
template <class R>
concept Record = std::same_as<R, Payment> || std::same_as<R, Item> || std::same_as<R, InvoiceData> ||
                 std::same_as<R, InvoiceRequest> || std::same_as<R, InvoiceRequestWithOptions> ||
                 std::same_as<R, TaxItem> || std::same_as<R, InvoiceResponse> ||
                 std::same_as<R, ModelStateEntry> || std::same_as<R, ErrorResponse> ||
                 std::same_as<R, POSStatusResponse> || std::same_as<R, POSStatus> ||
                 std::same_as<R, InvoiceDetailsResponse>;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <class R, class F> requires RecordOf<R, Payment>
void eachField(R& r, F&& f) {
  f("amount", r.Amount, Omit::Never);
  f("paymentType", r.PaymentType, Omit::Never);
}

template <class R, class F> requires RecordOf<R, Item>
void eachField(R& r, F&& f) {
  f("name", r.Name, Omit::Never);
  f("gtin", r.GTIN, Omit::WhenEmpty);
  f("labels", r.Labels, Omit::Never);
  f("totalAmount", r.TotalAmount, Omit::Never);
  f("unitPrice", r.UnitPrice, Omit::Never);
  f("quantity", r.Quantity, Omit::Never);
}

template <class R, class F> requires RecordOf<R, InvoiceData>
void eachField(R& r, F&& f) {
  f("invoiceType", r.InvoiceType, Omit::Never);
  f("transactionType", r.TransactionType, Omit::Never);
  f("referentDocumentNumber", r.ReferentDocumentNumber, Omit::WhenEmpty);
  f("referentDocumentDT", r.ReferentDocumentDT, Omit::WhenEmpty);
  f("buyerId", r.BuyerID, Omit::WhenEmpty);
  f("buyerCostCenterId", r.BuyerCostCenterID, Omit::WhenEmpty);
  f("payment", r.Payment, Omit::Never);
  f("items", r.Items, Omit::Never);
  f("cashier", r.Cashier, Omit::Never);
}

template <class R, class F> requires RecordOf<R, InvoiceRequest>
void eachField(R& r, F&& f) {
  f("invoiceRequest", r.Invoice, Omit::Never);
}

template <class R, class F> requires RecordOf<R, InvoiceRequestWithOptions>
void eachField(R& r, F&& f) {
  f("invoiceRequest", r.InvoiceRequest, Omit::Never);
  f("renderReceiptImage", r.RenderReceiptImage, Omit::WhenEmpty);
  f("receiptImageFormat", r.ReceiptImageFormat, Omit::WhenEmpty);
  f("receiptLayout", r.ReceiptLayout, Omit::WhenEmpty);
}

template <class R, class F> requires RecordOf<R, TaxItem>
void eachField(R& r, F&& f) {
  f("amount", r.Amount, Omit::Never);
  f("categoryName", r.CategoryName, Omit::Never);
  f("categoryType", r.CategoryType, Omit::Never);
  f("label", r.Label, Omit::Never);
  f("rate", r.Rate, Omit::Never);
}

template <class R, class F> requires RecordOf<R, InvoiceResponse>
void eachField(R& r, F&& f) {
  f("address", r.Address, Omit::Never);
  f("businessName", r.BusinessName, Omit::Never);
  f("district", r.District, Omit::Never);
  f("encryptedInternalData", r.EncryptedInternalData, Omit::Never);
  f("invoiceCounter", r.InvoiceCounter, Omit::Never);
  f("invoiceCounterExtension", r.InvoiceCounterExtension, Omit::Never);
  f("invoiceNumber", r.InvoiceNumber, Omit::Never);
  f("journal", r.Journal, Omit::Never);
  f("locationName", r.LocationName, Omit::Never);
  f("messages", r.Messages, Omit::Never);
  f("mrc", r.MRC, Omit::Never);
  f("requestedBy", r.RequestedBy, Omit::Never);
  f("sdcDateTime", r.SDCDateTime, Omit::Never);
  f("signature", r.Signature, Omit::Never);
  f("signedBy", r.SignedBy, Omit::Never);
  f("taxGroupRevision", r.TaxGroupRevision, Omit::Never);
  f("taxItems", r.TaxItems, Omit::Never);
  f("tin", r.TIN, Omit::Never);
  f("totalAmount", r.TotalAmount, Omit::Never);
  f("totalCounter", r.TotalCounter, Omit::Never);
  f("transactionTypeCounter", r.TransactionTypeCounter, Omit::Never);
  f("verificationQRCode", r.VerificationQRCode, Omit::Never);
  f("verificationUrl", r.VerificationURL, Omit::Never);
  f("invoiceImagePngBase64", r.InvoiceImagePngBase64, Omit::Never);
  f("invoiceImagePdfBase64", r.InvoiceImagePdfBase64, Omit::Never);
  f("invoiceImageHtml", r.InvoiceImageHtml, Omit::Never);
}

template <class R, class F> requires RecordOf<R, ModelStateEntry>
void eachField(R& r, F&& f) {
  f("property", r.Property, Omit::Never);
  f("errors", r.Errors, Omit::Never);
}

template <class R, class F> requires RecordOf<R, ErrorResponse>
void eachField(R& r, F&& f) {
  f("message", r.Message, Omit::Never);
  f("statusCode", r.StatusCode, Omit::Never);
  f("details", r.Details, Omit::Never);
  f("modelState", r.ModelState, Omit::WhenEmpty);
}

template <class R, class F> requires RecordOf<R, POSStatusResponse>
void eachField(R& r, F&& f) {
  f("tin", r.TIN, Omit::Never);
  f("name", r.Name, Omit::Never);
  f("address", r.Address, Omit::Never);
  f("city", r.City, Omit::Never);
  f("country", r.Country, Omit::Never);
  f("businessUnitCode", r.BusinessUnitCode, Omit::Never);
  f("posSerialNumber", r.POSSerialNumber, Omit::Never);
  f("softwareVersion", r.SoftwareVersion, Omit::Never);
}

template <class R, class F> requires RecordOf<R, POSStatus>
void eachField(R& r, F&& f) {
  f("initialized", r.Initialized, Omit::Never);
  f("posId", r.POSID, Omit::Never);
  f("serialNumber", r.SerialNumber, Omit::Never);
}

template <class R, class F> requires RecordOf<R, InvoiceDetailsResponse>
void eachField(R& r, F&& f) {
  f("invoiceRequest", r.InvoiceRequest, Omit::Never);
  f("invoiceResponse", r.InvoiceResponse, Omit::Never);
}

// ---- writing ----

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(double v) { return v == 0; }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(const nlohmann::json& v) { return v.is_null(); }
template <class T>
bool isEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
template <Record R>
bool isEmpty(const R&) { return false; }

void put(JsonWriter& w, const std::string& v) { w.string(v); }
void put(JsonWriter& w, double v) { w.number(v); }
void put(JsonWriter& w, int64_t v) { w.integer(v); }
void put(JsonWriter& w, bool v) { w.boolean(v); }
void put(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
template <class T>
void put(JsonWriter& w, const std::optional<std::vector<T>>& v);
template <Record R>
void put(JsonWriter& w, const R& r);

template <class T>
void put(JsonWriter& w, const std::optional<std::vector<T>>& v) {
  if (!v) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& element : *v) put(w, element);
  w.endArray();
}

template <Record R>
void put(JsonWriter& w, const R& r) {
  w.beginObject();
  eachField(r, [&](std::string_view key, const auto& member, Omit omit) {
    if (omit == Omit::WhenEmpty && isEmpty(member)) return;
    w.key(key);
    put(w, member);
  });
  w.endObject();
}

template <Record R>
Result<std::string> writeRecord(const R& r, JsonLayout layout) {
  JsonWriter w(layout);
  put(w, r);
  return w.finish();
}

// ---- reading ----

std::string_view typeName(const Json& j) {
  if (j.is_number_integer()) return "integer";
  if (j.is_number_float()) return "fraction";
  return j.type_name();
}

VoidResult mismatch(const Json& j, std::string_view key, std::string_view wanted) {
  return fail("json: cannot read " + std::string(typeName(j)) + " into " +
              (key.empty() ? std::string("record") : "field " + std::string(key)) + " of type " +
              std::string(wanted));
}

// Member name equal to key without regard to case. Keys are ASCII; besides
// ASCII letters only the Kelvin sign (folds to k) and the long s (folds to s)
// match an ASCII letter.
bool foldEquals(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    const char lk = static_cast<char>(k >= 'A' && k <= 'Z' ? k + 32 : k);
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lc != lk) return false;
      ++i;
    } else if (lk == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lk == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// The member for key: the exactly spelled one, otherwise the last member whose
// name matches without regard to case.
const Json* findMember(const Json::object_t& object, std::string_view key) {
  const Json* folded = nullptr;
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
    if (name.size() >= key.size() && foldEquals(name, key)) folded = &value;
  }
  return folded;
}

VoidResult get(const Json& j, std::string_view key, std::string& v) {
  if (j.is_null()) return {};
  if (!j.is_string()) return mismatch(j, key, "text");
  v = j.get_ref<const std::string&>();
  return {};
}

VoidResult get(const Json& j, std::string_view key, double& v) {
  if (j.is_null()) return {};
  if (!j.is_number()) return mismatch(j, key, "number");
  v = j.get<double>();
  return {};
}

VoidResult get(const Json& j, std::string_view key, int64_t& v) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("json: number " + std::to_string(u) + " overflows field " + std::string(key));
    }
    v = static_cast<int64_t>(u);
    return {};
  }
  if (!j.is_number_integer()) return mismatch(j, key, "integer");
  v = j.get<int64_t>();
  return {};
}

VoidResult get(const Json& j, std::string_view key, bool& v) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return mismatch(j, key, "flag");
  v = j.get<bool>();
  return {};
}

VoidResult get(const Json& j, std::string_view, nlohmann::json& v) {
  v = nlohmann::json(j);
  return {};
}

template <class T>
VoidResult get(const Json& j, std::string_view key, std::optional<std::vector<T>>& v);
template <Record R>
VoidResult get(const Json& j, std::string_view key, R& r);

template <class T>
VoidResult get(const Json& j, std::string_view key, std::optional<std::vector<T>>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  if (!j.is_array()) return mismatch(j, key, "list");
  if (!v) v.emplace();
  v->resize(j.size());  // elements already present are read over
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (auto r = get(j[i], key, (*v)[i]); !r) return r;
  }
  return {};
}

template <Record R>
VoidResult get(const Json& j, std::string_view key, R& r) {
  if (j.is_null()) return {};
  if (!j.is_object()) return mismatch(j, key, "object");
  const auto& object = j.get_ref<const Json::object_t&>();
  VoidResult result;
  eachField(r, [&](std::string_view name, auto& member, Omit) {
    if (!result) return;
    if (const Json* value = findMember(object, name)) result = get(*value, name, member);
  });
  return result;
}

template <Record R>
VoidResult readRecord(std::string_view body, R& r) {
  auto parsed = parseOrderedJson(body);
  if (!parsed) return fail(parsed.error());
  return get(*parsed, "", r);
}

template <Record R>
Result<R> parseRecord(std::string_view body) {
  R r;
  if (auto read = readRecord(body, r); !read) return fail(read.error());
  return r;
}

}  // namespace

Result<std::string> toJson(const InvoiceRequest& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const InvoiceRequestWithOptions& record, JsonLayout layout) {
  return writeRecord(record, layout);
}
Result<std::string> toJson(const InvoiceData& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const InvoiceResponse& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const ErrorResponse& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const POSStatusResponse& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const POSStatus& record, JsonLayout layout) { return writeRecord(record, layout); }
Result<std::string> toJson(const InvoiceDetailsResponse& record, JsonLayout layout) {
  return writeRecord(record, layout);
}

Result<InvoiceRequest> parseInvoiceRequest(std::string_view body) { return parseRecord<InvoiceRequest>(body); }
Result<InvoiceRequestWithOptions> parseInvoiceRequestWithOptions(std::string_view body) {
  return parseRecord<InvoiceRequestWithOptions>(body);
}
Result<InvoiceData> parseInvoiceData(std::string_view body) { return parseRecord<InvoiceData>(body); }
Result<InvoiceResponse> parseInvoiceResponse(std::string_view body) { return parseRecord<InvoiceResponse>(body); }
Result<ErrorResponse> parseErrorResponse(std::string_view body) { return parseRecord<ErrorResponse>(body); }
Result<POSStatusResponse> parsePOSStatusResponse(std::string_view body) {
  return parseRecord<POSStatusResponse>(body);
}
Result<POSStatus> parsePOSStatus(std::string_view body) { return parseRecord<POSStatus>(body); }
Result<InvoiceDetailsResponse> parseInvoiceDetailsResponse(std::string_view body) {
  return parseRecord<InvoiceDetailsResponse>(body);
}

VoidResult readJsonInto(std::string_view body, InvoiceRequest& record) { return readRecord(body, record); }
VoidResult readJsonInto(std::string_view body, InvoiceResponse& record) { return readRecord(body, record); }

}  // namespace tesmora
