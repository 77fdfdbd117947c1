// Keeps the support library non-empty while it has no helpers of its own.
namespace tesslet_test_support {
int anchor = 0;
}
