// Placeholder so the common library has a translation unit until its first source lands.
