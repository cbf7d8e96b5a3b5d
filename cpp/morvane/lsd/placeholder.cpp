// Placeholder so the lsd library has a translation unit until its first source lands.
