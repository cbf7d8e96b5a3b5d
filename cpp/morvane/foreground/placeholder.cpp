// Placeholder so the foreground library has a translation unit until its first source lands.
