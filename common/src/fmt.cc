// {fmt}'s compiled part: the functions its headers declare but define only in fmt/format-inl.h, built once
// here instead of inline in every source that formats (which made each of them about a tenth slower to
// compile), and not taken from libfmt, so that the add-on carries no run-time dependency on it. Each
// explicit instantiation below is of a template that fmt/format.h declares without defining it.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float value) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double value) noexcept -> dragonbox::decimal_fp<double>;

template locale_ref::locale_ref(const std::locale& locale);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl(locale_ref locale) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref locale) -> char;

}  // namespace detail
FMT_END_NAMESPACE
